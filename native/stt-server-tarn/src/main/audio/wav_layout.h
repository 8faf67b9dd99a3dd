#pragma once

#include <cstdint>
#include <span>

#include "quorvel/common/result.h"

namespace quorvel::stt {

// Random access to the bytes of a WAV file: held in memory, or read in
// place so that a long file is never held whole.
class WavByteSource {
public:
    virtual uint64_t size() const = 0;
    // Fills `out` with the bytes at `offset`; the range lies within size().
    virtual common::Status read(uint64_t offset, std::span<uint8_t> out) = 0;

protected:
    ~WavByteSource() = default;
};

// Where the samples of a 16-bit PCM WAV file lie, taken from its chunks
// alone.
struct Pcm16WavLayout {
    uint32_t sampleRate = 0;  // never 0
    uint16_t channels = 0;    // never 0
    uint64_t dataOffset = 0;  // the first frame's byte offset
    uint64_t frameCount = 0;  // whole frames; 0 without a "data" chunk
};

// Walks the chunks of a RIFF/WAVE file holding 16-bit PCM. A data size of
// 0xFFFFFFFF means the samples run to the end of the file; so does a data
// size of 0 in an unfinished header, one whose RIFF size ends at or before
// the data chunk's header; any other data size of 0 is an empty chunk.
// Errors: "expected RIFF/WAVE data", "invalid WAV chunk size", "invalid WAV
// fmt chunk", "only PCM16 WAV input is supported", "WAV audio of {} frames
// at {} Hz is too long to resample to 16 kHz" when its 16 kHz form would
// pass STT_MAX_FILE_RESAMPLED_SAMPLES, and the source's read errors as
// they come.
common::Result<Pcm16WavLayout> read_pcm16_wav_layout(WavByteSource& source);

// Decodes out.size() frames of `channels` 16-bit little-endian samples from
// `bytes` (at least out.size() * channels * 2 of them), each frame the mean
// of its channels, s / 32767 each.
void decode_pcm16_frames(std::span<const uint8_t> bytes, uint16_t channels, std::span<float> out);

}  // namespace quorvel::stt

#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "quorvel/common/result.h"

namespace quorvel::stt {

// Mono samples, nominally in [-1, 1], at the rate stored in the file.
struct DecodedAudio {
    std::vector<float> samples;
    uint32_t sampleRate = 0;  // never 0 on success
};

// Decodes the complete bytes of a RIFF/WAVE file holding 16-bit PCM,
// averaging the channels of each frame. Pure: reading the file is the
// caller's job. A data size of 0 or 0xFFFFFFFF means the samples run to
// the end of the file. Errors: "expected RIFF/WAVE data", "invalid WAV chunk
// size", "invalid WAV fmt chunk", "only PCM16 WAV input is supported", and
// "WAV audio of {} frames at {} Hz is too long to resample to 16 kHz" when
// its 16 kHz form would pass STT_MAX_FILE_RESAMPLED_SAMPLES.
common::Result<DecodedAudio> read_pcm16_wav(std::span<const uint8_t> bytes);

// Where a PCM16 WAV file keeps its samples, as read_pcm16_wav finds them.
struct Pcm16WavLayout {
    uint16_t channels = 0;
    uint32_t sampleRate = 0;  // never 0 on success
    uint64_t dataOffset = 0;  // of the first frame
    uint64_t frames = 0;      // whole frames; 0 without a "data" chunk
};

// Fills the span with the file's bytes at the offset, which lie inside it.
using WavByteReader = std::function<common::Status(uint64_t offset, std::span<uint8_t> out)>;

// Walks the chunks of a WAV file of `file_length` bytes, reading through
// `read_at`, and checks its format; the errors of read_pcm16_wav, and
// read_at's own.
common::Result<Pcm16WavLayout> parse_pcm16_wav_layout(uint64_t file_length,
                                                      const WavByteReader& read_at);

// Decodes the whole frames of `data` into `out` (one value per frame), as
// read_pcm16_wav decodes them.
void decode_pcm16_frames(std::span<const uint8_t> data, uint16_t channels, float* out);

}  // namespace quorvel::stt

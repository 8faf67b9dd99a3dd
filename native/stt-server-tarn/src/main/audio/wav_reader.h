#pragma once

#include <cstdint>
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

}  // namespace quorvel::stt

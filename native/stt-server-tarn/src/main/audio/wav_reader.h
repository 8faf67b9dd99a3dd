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
// caller's job. The chunks are read, and refused, as read_pcm16_wav_layout
// (wav_layout.h) reads them.
common::Result<DecodedAudio> read_pcm16_wav(std::span<const uint8_t> bytes);

}  // namespace quorvel::stt

#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quorvel/common/result.h"

namespace quorvel::platform {

// A WAV file's audio as interleaved samples in [-1, 1).
struct WavSource {
    uint32_t sampleRate = 0;
    uint16_t channels = 0;
    std::vector<float> samples;

    size_t frames() const { return channels == 0 ? 0 : samples.size() / channels; }
};

// Reads 16-bit PCM and 32-bit float WAV files (plain or extensible format
// chunk), any rate and channel count.
common::Result<WavSource> read_wav_source(const std::string& path);

}  // namespace quorvel::platform

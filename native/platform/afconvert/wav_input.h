#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quorvel/common/result.h"
#include "quorvel/common/unique_fd.h"

namespace quorvel::platform {

// A 16-bit PCM WAV file read in pieces. A data size of 0 (a recording whose
// header was never rewritten), of 0xFFFFFFFF (one too long for the field),
// or one that runs past the end of the file, means the samples run to the
// end.
class WavInput {
public:
    static common::Result<WavInput> open(const std::string& path);

    uint32_t sampleRate() const { return sample_rate_; }
    uint16_t channels() const { return channels_; }
    // Whole frames not yet read.
    uint64_t remainingFrames() const { return remaining_ / (2u * channels_); }

    // Up to `max_frames` interleaved frames; an empty result is the end.
    common::Result<std::vector<int16_t>> read_frames(size_t max_frames);

private:
    WavInput(common::UniqueFd file, uint32_t rate, uint16_t channels, uint64_t offset,
             uint64_t bytes);

    common::UniqueFd file_;
    uint32_t sample_rate_;
    uint16_t channels_;
    uint64_t position_;
    uint64_t remaining_;
};

}  // namespace quorvel::platform

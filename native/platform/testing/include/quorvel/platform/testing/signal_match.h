#pragma once

// How well a recording holds a known signal: the delay that lines them up
// best, the normalised cross-correlation there, levels and dropouts.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quorvel::platform::testing_support {

struct SignalMatch {
    // Samples by which the recording lags the reference.
    size_t lag = 0;
    // Normalised cross-correlation of the whole reference at that lag.
    double correlation = 0.0;
    // Root-mean-square levels of the reference and of the aligned part of
    // the recording.
    double reference_rms = 0.0;
    double recorded_rms = 0.0;
    // Runs of at least 1 ms of exact zeros inside the aligned part.
    size_t dropouts = 0;

    std::string summary(uint32_t sample_rate) const;
};

// Searches lags up to `max_lag` (with a window of the reference's start,
// then scores the whole reference at the best one).
SignalMatch match_signal(std::span<const float> reference, std::span<const float> recorded,
                         size_t max_lag, uint32_t sample_rate);

// Seeded white noise: a sharp correlation peak and no quiet stretches.
std::vector<float> test_noise(size_t samples, float amplitude, uint32_t seed);

// 16-bit samples as floats in [-1, 1).
std::vector<float> pcm16_to_float(std::span<const int16_t> samples);

}  // namespace quorvel::platform::testing_support

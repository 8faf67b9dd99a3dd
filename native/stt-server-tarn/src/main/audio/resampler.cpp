/*
 * Converts float samples to 16 kHz by linear interpolation. A request's rate is first made an
 * integer, then the predicted length is checked against the bound, and only then is the output
 * allocated. The same length function drives the resampling loop, so the check and the allocation
 * agree.
 */
#include "main/audio/resampler.h"

#include <cmath>
#include <limits>
#include <string>

#include "main/audio/audio_bounds.h"
#include "main/audio/sample_rate.h"

namespace quorvel::stt {

std::vector<float> resample_to_16k(std::span<const float> samples, uint32_t source_rate) {
    if (source_rate == STT_SAMPLE_RATE || samples.empty()) {
        return std::vector<float>(samples.begin(), samples.end());
    }
    const size_t count = samples.size();
    const auto n = static_cast<size_t>(resampled_length(count, source_rate));

    std::vector<float> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        // Computed from the index each time, so rounding error does not build up. At 44100 Hz
        // output 1 sits at 2.75625: sample 2 plus 0.75625 of the step to sample 3.
        const double position =
            static_cast<double>(source_rate) * static_cast<double>(i) / STT_SAMPLE_RATE;
        const double floor_position = std::floor(position);
        const auto k = static_cast<size_t>(floor_position);
        // Only floating-point error can carry the position past the input.
        if (k >= count) break;
        const float a = samples[k];
        // Past the last sample there is nothing to interpolate towards, so that sample is held.
        const float b = k + 1 < count ? samples[k + 1] : a;
        const auto fraction = static_cast<float>(position - floor_position);
        out.push_back(a + (b - a) * fraction);
    }
    return out;
}

uint64_t resampled_length(uint64_t count, uint32_t source_rate) {
    // Returning early keeps counts above 2^53 exact, which a double could not.
    if (source_rate == STT_SAMPLE_RATE) return count;
    // std::round rounds halves away from zero.
    const double length =
        std::round(static_cast<double>(count) / static_cast<double>(source_rate) * STT_SAMPLE_RATE);
    // 2^64 is exactly representable; anything from there up saturates.
    constexpr double LIMIT = 18446744073709551616.0;
    return length >= LIMIT ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(length);
}

uint32_t resampler_source_rate(double rate) {
    constexpr uint32_t MAX_RATE = std::numeric_limits<uint32_t>::max();
    // NaN fails both comparisons below and would reach the cast, which is undefined for it.
    if (std::isnan(rate)) return 1;
    const double rounded = std::round(rate);
    if (rounded < 1.0) return 1;
    if (rounded >= static_cast<double>(MAX_RATE)) return MAX_RATE;
    return static_cast<uint32_t>(rounded);
}

common::Result<std::vector<float>> resample_request_to_16k(std::span<const float> samples,
                                                           double sample_rate) {
    const uint32_t rate = resampler_source_rate(sample_rate);
    if (resampled_length(samples.size(), rate) > STT_MAX_REQUEST_RESAMPLED_SAMPLES) {
        return common::Error("audio of " + std::to_string(samples.size()) + " samples at " +
                             std::to_string(rate) + " Hz is too long to resample to 16 kHz");
    }
    return resample_to_16k(samples, rate);
}

}  // namespace quorvel::stt

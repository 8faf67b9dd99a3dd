/*
 * Compares a recording with the signal that was played, to tell tests how late, how faithfully and
 * how completely it arrived. match_signal() finds the delay by correlation and then measures the
 * whole overlap; the other functions make and convert test signals.
 */
#include "quorvel/platform/testing/signal_match.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace quorvel::platform::testing_support {
namespace {

// Normalised correlation, from -1 to 1, so a change of volume alone does not lower it. The caller
// must keep lag + length within the recording.
double correlation_at(std::span<const float> reference, std::span<const float> recorded, size_t lag,
                      size_t length) {
    double cross = 0.0;
    double energy_a = 0.0;
    double energy_b = 0.0;
    for (size_t i = 0; i < length; ++i) {
        const double a = reference[i];
        const double b = recorded[lag + i];
        cross += a * b;
        energy_a += a * a;
        energy_b += b * b;
    }
    // Silence on either side would divide by zero; it counts as no likeness.
    if (energy_a <= 0.0 || energy_b <= 0.0) return 0.0;
    return cross / std::sqrt(energy_a * energy_b);
}

}  // namespace

std::string SignalMatch::summary(uint32_t sample_rate) const {
    char text[200];
    std::snprintf(text, sizeof(text),
                  "lag %zu samples (%.1f ms), correlation %.4f, rms %.4f played / %.4f "
                  "recorded, %zu dropouts",
                  lag, 1000.0 * static_cast<double>(lag) / sample_rate, correlation, reference_rms,
                  recorded_rms, dropouts);
    return text;
}

SignalMatch match_signal(std::span<const float> reference, std::span<const float> recorded,
                         size_t max_lag, uint32_t sample_rate) {
    SignalMatch match;
    if (reference.empty() || recorded.size() < reference.size()) return match;
    // The search compares only the first 4096 samples at each lag to limit the work; the reported
    // correlation is then computed once over the full reference.
    const size_t window = std::min<size_t>(reference.size(), 4096);
    const size_t last_lag = std::min(max_lag, recorded.size() - reference.size());
    // Lies below every possible correlation, so lag 0 is always taken first. The strict comparison
    // keeps the smallest lag among equals.
    double best = -2.0;
    for (size_t lag = 0; lag <= last_lag; ++lag) {
        double score = correlation_at(reference, recorded, lag, window);
        if (score > best) {
            best = score;
            match.lag = lag;
        }
    }
    match.correlation = correlation_at(reference, recorded, match.lag, reference.size());
    double sum_a = 0.0;
    double sum_b = 0.0;
    const size_t min_run = std::max<size_t>(1, sample_rate / 1000);
    size_t run = 0;
    for (size_t i = 0; i < reference.size(); ++i) {
        const double b = recorded[match.lag + i];
        sum_a += static_cast<double>(reference[i]) * reference[i];
        sum_b += b * b;
        run = b == 0.0 ? run + 1 : 0;
        // Counts a run of exact zeros once, when it reaches 1 ms (48 samples at 48000 Hz); a
        // longer run adds nothing more.
        if (run == min_run) ++match.dropouts;
    }
    match.reference_rms = std::sqrt(sum_a / static_cast<double>(reference.size()));
    match.recorded_rms = std::sqrt(sum_b / static_cast<double>(reference.size()));
    return match;
}

std::vector<float> test_noise(size_t samples, float amplitude, uint32_t seed) {
    std::vector<float> noise(samples);
    uint32_t state = seed;
    for (float& sample : noise) {
        state = state * 1664525u + 1013904223u;
        // The upper 24 bits fit a float exactly. Divided by 2^23 they span 0 to just under 2, so
        // the noise lies in [-amplitude, amplitude), and the same seed repeats it.
        sample = amplitude * (static_cast<float>(state >> 8) / 8388608.0f - 1.0f);
    }
    return noise;
}

std::vector<float> pcm16_to_float(std::span<const int16_t> samples) {
    std::vector<float> values(samples.size());
    for (size_t i = 0; i < samples.size(); ++i) values[i] = samples[i] / 32768.0f;
    return values;
}

}  // namespace quorvel::platform::testing_support

#include "echo/echo_delay.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <optional>

#include "echo/real_fft.h"

namespace quorvel::stt {

namespace {

float energy(std::span<const float> samples) {
    float sum = 0.0f;
    for (float s : samples) sum += s * s;
    return sum;
}

// The transform plans and the five buffers, made once for all windows.
class WindowCorrelator {
public:
    WindowCorrelator()
        : fft_(ECHO_FFT_SIZE),
          mic_block_(ECHO_FFT_SIZE),
          ref_block_(ECHO_FFT_SIZE),
          mic_spectrum_(fft_.bins()),
          ref_spectrum_(fft_.bins()),
          correlation_(ECHO_FFT_SIZE) {}

    // The best lag of one window, or none when its peak is too small.
    bool correlate(std::span<const float> mic, std::span<const float> ref, size_t w,
                   float mic_energy, float ref_energy, LagCandidate& candidate) {
        std::fill(mic_block_.begin(), mic_block_.end(), 0.0f);
        std::copy_n(mic.begin() + static_cast<ptrdiff_t>(w), ECHO_WINDOW_SAMPLES,
                    mic_block_.begin());

        std::fill(ref_block_.begin(), ref_block_.end(), 0.0f);
        const int64_t segment_start = static_cast<int64_t>(w) - ECHO_MAX_LAG_SAMPLES;
        for (size_t j = 0; j < ECHO_REFERENCE_SEGMENT_SAMPLES; ++j) {
            const int64_t index = segment_start + static_cast<int64_t>(j);
            if (index >= 0 && index < static_cast<int64_t>(ref.size())) {
                ref_block_[j] = ref[static_cast<size_t>(index)];
            }
        }

        fft_.forward(mic_block_, mic_spectrum_);
        fft_.forward(ref_block_, ref_spectrum_);
        // The product goes into the microphone spectrum's buffer.
        for (size_t k = 0; k < mic_spectrum_.size(); ++k) {
            mic_spectrum_[k] = std::conj(mic_spectrum_[k]) * ref_spectrum_[k];
        }
        mic_spectrum_.front().imag(0.0f);
        mic_spectrum_.back().imag(0.0f);
        // Both end bins were just made real, so the inverse cannot refuse.
        (void)fft_.inverse(mic_spectrum_, correlation_);

        const float scale = std::sqrt(mic_energy * ref_energy) * static_cast<float>(ECHO_FFT_SIZE);
        float peak = 0.0f;
        size_t best = 0;
        for (size_t k = 0; k < ECHO_LAG_COUNT; ++k) {
            const float v = std::fabs(correlation_[k]) / scale;
            if (v > peak) {
                peak = v;
                best = k;
            }
        }
        if (!(peak >= ECHO_PEAK_THRESHOLD)) return false;
        candidate = {ECHO_MAX_LAG_SAMPLES - static_cast<int64_t>(best), peak};
        return true;
    }

private:
    RealFft fft_;
    std::vector<float> mic_block_;
    std::vector<float> ref_block_;
    std::vector<std::complex<float>> mic_spectrum_;
    std::vector<std::complex<float>> ref_spectrum_;
    std::vector<float> correlation_;
};

}  // namespace

std::vector<LagCandidate> find_lag_candidates(std::span<const float> mic,
                                              std::span<const float> ref) {
    std::vector<LagCandidate> candidates;
    const size_t length = std::min(mic.size(), ref.size());
    if (length < ECHO_MIN_SAMPLES) return candidates;
    // The plans are made only once a window is loud enough to correlate.
    std::optional<WindowCorrelator> correlator;
    for (size_t w = 0; w + ECHO_WINDOW_SAMPLES <= length; w += ECHO_WINDOW_STEP_SAMPLES) {
        const float ref_energy = energy(ref.subspan(w, ECHO_WINDOW_SAMPLES));
        if (!(std::sqrt(ref_energy / static_cast<float>(ECHO_WINDOW_SAMPLES)) >=
              ECHO_REFERENCE_MIN_RMS)) {
            continue;
        }
        const float mic_energy = energy(mic.subspan(w, ECHO_WINDOW_SAMPLES));
        if (!(std::sqrt(mic_energy / static_cast<float>(ECHO_WINDOW_SAMPLES)) >=
              ECHO_MICROPHONE_MIN_RMS)) {
            continue;
        }
        if (!correlator) correlator.emplace();
        LagCandidate candidate;
        if (correlator->correlate(mic, ref, w, mic_energy, ref_energy, candidate)) {
            candidates.push_back(candidate);
        }
    }
    return candidates;
}

DelayEstimate summarize_lag_candidates(std::span<const LagCandidate> candidates) {
    DelayEstimate estimate;
    if (candidates.empty()) return estimate;
    std::vector<int64_t> lags;
    lags.reserve(candidates.size());
    for (const LagCandidate& c : candidates) lags.push_back(c.lagSamples);
    std::sort(lags.begin(), lags.end());
    const int64_t median = lags[lags.size() / 2];

    uint64_t matching = 0;
    float best_peak = 0.0f;
    for (const LagCandidate& c : candidates) {
        if (std::llabs(c.lagSamples - median) <= ECHO_LAG_TOLERANCE_SAMPLES) {
            ++matching;
            best_peak = std::max(best_peak, c.peak);
        }
    }
    if (matching < 2 || 2 * matching < candidates.size()) return estimate;
    return {true, median, matching, best_peak};
}

DelayEstimate estimate_echo_delay(std::span<const float> mic, std::span<const float> ref) {
    return summarize_lag_candidates(find_lag_candidates(mic, ref));
}

std::vector<float> delay_reference_signal(std::span<const float> ref, int64_t shift,
                                          size_t mic_length) {
    std::vector<float> aligned(mic_length, 0.0f);
    const auto ref_length = static_cast<int64_t>(ref.size());
    for (size_t t = 0; t < mic_length; ++t) {
        const int64_t index = static_cast<int64_t>(t) - shift;
        if (index >= 0 && index < ref_length) aligned[t] = ref[static_cast<size_t>(index)];
    }
    return aligned;
}

}  // namespace quorvel::stt

/*
 * Finds how much later the microphone hears the reference, and shifts the reference to match.
 * find_lag_candidates walks both signals in step through half-overlapping 2 s windows, skips quiet
 * ones and lets WindowCorrelator find the strongest correlation by Fourier transform.
 * summarize_lag_candidates then takes the median lag and accepts it when enough windows agree.
 * delay_reference_signal is separate from the search and applies whatever shift the caller
 * chooses.
 */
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

    // The best lag of one window: mic holds its 32000 samples, ref_segment
    // the 46400 reference samples from 9600 before it (zeros outside the
    // reference). False when its peak is too small.
    bool correlate(std::span<const float> mic, std::span<const float> ref_segment, float mic_energy,
                   float ref_energy, LagCandidate& candidate) {
        // Index n of mic meets index n + k of the segment, at most 31999 + 14400 = 46399, its last
        // sample; the zeros after both keep the transform's circular sums from wrapping into the
        // lags searched.
        std::fill(mic_block_.begin(), mic_block_.end(), 0.0f);
        std::copy(mic.begin(), mic.end(), mic_block_.begin());
        std::fill(ref_block_.begin(), ref_block_.end(), 0.0f);
        std::copy(ref_segment.begin(), ref_segment.end(), ref_block_.begin());

        fft_.forward(mic_block_, mic_spectrum_);
        fft_.forward(ref_block_, ref_spectrum_);
        // The product goes into the microphone spectrum's buffer.
        for (size_t k = 0; k < mic_spectrum_.size(); ++k) {
            mic_spectrum_[k] = std::conj(mic_spectrum_[k]) * ref_spectrum_[k];
        }
        // For real signals the first and last bins are real, so clearing their imaginary parts
        // drops nothing but rounding.
        mic_spectrum_.front().imag(0.0f);
        mic_spectrum_.back().imag(0.0f);
        // Both end bins were just made real, so the inverse cannot refuse.
        (void)fft_.inverse(mic_spectrum_, correlation_);

        // Dividing by the energies makes the peak independent of loudness, and the transform size
        // undoes an inverse that does not scale its result. ref_energy covers the window itself
        // and not the delayed stretch, so a peak may exceed 1.
        const float scale = std::sqrt(mic_energy * ref_energy) * static_cast<float>(ECHO_FFT_SIZE);
        float peak = 0.0f;
        size_t best = 0;
        for (size_t k = 0; k < ECHO_LAG_COUNT; ++k) {
            // The absolute value also accepts an echo of inverted polarity; on equal peaks the
            // smaller k, that is the larger lag, is kept.
            const float v = std::fabs(correlation_[k]) / scale;
            if (v > peak) {
                peak = v;
                best = k;
            }
        }
        if (!(peak >= ECHO_PEAK_THRESHOLD)) return false;
        // The segment starts 9600 samples early, so k = 9600 means no delay, k = 9440 a lag of 160
        // and k = 14400 a lag of -4800.
        candidate = {ECHO_MAX_LAG_SAMPLES - static_cast<int64_t>(best), peak};
        return true;
    }

private:
    // Must stay ahead of the spectra: they are sized with fft_.bins(), and members are initialised
    // in order of declaration.
    RealFft fft_;
    std::vector<float> mic_block_;
    std::vector<float> ref_block_;
    std::vector<std::complex<float>> mic_spectrum_;
    std::vector<std::complex<float>> ref_spectrum_;
    std::vector<float> correlation_;
};

}  // namespace

common::Result<std::vector<LagCandidate>> find_lag_candidates(EchoSignal& mic, EchoSignal& ref,
                                                              size_t block_samples) {
    std::vector<LagCandidate> candidates;
    const size_t length = std::min(mic.length(), ref.length());
    if (length < ECHO_MIN_SAMPLES) return candidates;
    const auto max_lag = static_cast<size_t>(ECHO_MAX_LAG_SAMPLES);
    // Each window looks at the reference from max_lag before it, so both
    // signals are read once, in order, keeping about one window of each.
    EchoSignalWindow mic_window(mic, block_samples);
    EchoSignalWindow ref_window(ref, block_samples);
    std::vector<float> ref_segment(ECHO_REFERENCE_SEGMENT_SAMPLES);
    // The plans are made only once a window is loud enough to correlate.
    std::optional<WindowCorrelator> correlator;
    // Only complete windows count: 80000 samples give those at 0, 16000, 32000 and 48000, and a
    // shorter rest is ignored.
    for (size_t w = 0; w + ECHO_WINDOW_SAMPLES <= length; w += ECHO_WINDOW_STEP_SAMPLES) {
        const size_t segment_start = w > max_lag ? w - max_lag : 0;
        QUORVEL_ASSIGN_OR_RETURN(
            const std::span<const float> segment,
            ref_window.view(segment_start, w + ECHO_REFERENCE_SEGMENT_SAMPLES - max_lag));
        const auto ref_samples = segment.subspan(w - segment_start, ECHO_WINDOW_SAMPLES);
        const float ref_energy = energy(ref_samples);
        if (std::sqrt(ref_energy / static_cast<float>(ECHO_WINDOW_SAMPLES)) >=
            ECHO_REFERENCE_MIN_RMS) {
            QUORVEL_ASSIGN_OR_RETURN(const std::span<const float> mic_samples,
                                     mic_window.view(w, w + ECHO_WINDOW_SAMPLES));
            const float mic_energy = energy(mic_samples);
            if (std::sqrt(mic_energy / static_cast<float>(ECHO_WINDOW_SAMPLES)) >=
                ECHO_MICROPHONE_MIN_RMS) {
                // Zeros where the segment lies before or after the reference.
                std::fill(ref_segment.begin(), ref_segment.end(), 0.0f);
                // The first window's segment begins at index 9600 of the buffer, as nothing
                // precedes it; from w = 16000 on the offset is 0.
                std::copy(
                    segment.begin(), segment.end(),
                    ref_segment.begin() + static_cast<ptrdiff_t>(segment_start + max_lag - w));
                if (!correlator) correlator.emplace();
                LagCandidate candidate;
                if (correlator->correlate(mic_samples, ref_segment, mic_energy, ref_energy,
                                          candidate)) {
                    candidates.push_back(candidate);
                }
            }
        }
        // Quiet windows are dropped too, so memory stays bounded through silence. The next window
        // needs the reference from 9600 before it: after w = 0 that is sample 6400.
        const size_t next = w + ECHO_WINDOW_STEP_SAMPLES;
        QUORVEL_TRY(mic_window.drop_before(next));
        QUORVEL_TRY(ref_window.drop_before(next > max_lag ? next - max_lag : 0));
    }
    return candidates;
}

std::vector<LagCandidate> find_lag_candidates(std::span<const float> mic,
                                              std::span<const float> ref) {
    SpanEchoSignal mic_signal(mic);
    SpanEchoSignal ref_signal(ref);
    // Signals in memory cannot fail to read.
    return *find_lag_candidates(mic_signal, ref_signal, ECHO_READ_BLOCK_SAMPLES);
}

DelayEstimate summarize_lag_candidates(std::span<const LagCandidate> candidates) {
    DelayEstimate estimate;
    if (candidates.empty()) return estimate;
    std::vector<int64_t> lags;
    lags.reserve(candidates.size());
    for (const LagCandidate& c : candidates) lags.push_back(c.lagSamples);
    std::sort(lags.begin(), lags.end());
    // With an even count this is the upper middle: 100, 100, 105, 900 gives 105, a lag that was
    // really measured and not an average.
    const int64_t median = lags[lags.size() / 2];

    uint64_t matching = 0;
    float best_peak = 0.0f;
    for (const LagCandidate& c : candidates) {
        if (std::llabs(c.lagSamples - median) <= ECHO_LAG_TOLERANCE_SAMPLES) {
            ++matching;
            best_peak = std::max(best_peak, c.peak);
        }
    }
    // Two of four windows are enough, two of five are not, and a single window is refused although
    // it agrees with itself. A refusal returns zeros, without the median found.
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
        // Signed, because a positive shift makes the first indices negative and a negative one
        // moves the reference earlier.
        const int64_t index = static_cast<int64_t>(t) - shift;
        if (index >= 0 && index < ref_length) aligned[t] = ref[static_cast<size_t>(index)];
    }
    return aligned;
}

}  // namespace quorvel::stt

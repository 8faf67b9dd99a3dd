#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "echo/echo_signal.h"
#include "quorvel/common/result.h"

namespace quorvel::stt {

// Both signals must hold at least this many samples.
inline constexpr size_t ECHO_MIN_SAMPLES = 32000;
// Analysis window (2 s at 16 kHz), moved by ECHO_WINDOW_STEP_SAMPLES.
inline constexpr size_t ECHO_WINDOW_SAMPLES = 32000;
inline constexpr size_t ECHO_WINDOW_STEP_SAMPLES = 16000;
inline constexpr float ECHO_REFERENCE_MIN_RMS = 0.001f;
inline constexpr float ECHO_MICROPHONE_MIN_RMS = 0.0001f;
inline constexpr size_t ECHO_FFT_SIZE = 131072;
// Largest delay searched; the reference segment of a window starts this
// many samples before it.
inline constexpr int64_t ECHO_MAX_LAG_SAMPLES = 9600;
inline constexpr size_t ECHO_REFERENCE_SEGMENT_SAMPLES = 46400;
// Lags searched, from ECHO_MAX_LAG_SAMPLES down to -4800.
inline constexpr size_t ECHO_LAG_COUNT = 14401;
inline constexpr float ECHO_PEAK_THRESHOLD = 0.12f;
inline constexpr int64_t ECHO_LAG_TOLERANCE_SAMPLES = 240;
// The aligned reference runs this far ahead of the estimated echo.
inline constexpr int64_t ECHO_REFERENCE_LEAD_SAMPLES = 480;

// One accepted analysis window.
struct LagCandidate {
    int64_t lagSamples = 0;  // how much later the microphone hears the reference
    float peak = 0.0f;       // normalised correlation peak, at least ECHO_PEAK_THRESHOLD
};

struct DelayEstimate {
    bool applied = false;
    int64_t medianLag = 0;
    uint64_t matchingWindows = 0;
    float bestPeak = 0.0f;
};

// The accepted windows of mic against ref, in window order, reading each
// signal once, `block_samples` at a time; the signals' read errors.
common::Result<std::vector<LagCandidate>> find_lag_candidates(EchoSignal& mic, EchoSignal& ref,
                                                              size_t block_samples);

// The same for signals in memory.
std::vector<LagCandidate> find_lag_candidates(std::span<const float> mic,
                                              std::span<const float> ref);

// Median lag, the windows that agree with it and whether they are enough.
DelayEstimate summarize_lag_candidates(std::span<const LagCandidate> candidates);

// The delay of the reference's echo in the microphone signal; not applied
// when the signals are too short or no consistent delay shows.
DelayEstimate estimate_echo_delay(std::span<const float> mic, std::span<const float> ref);

// mic_length samples, element t = ref[t - shift] where that index exists, else 0.
std::vector<float> delay_reference_signal(std::span<const float> ref, int64_t shift,
                                          size_t mic_length);

}  // namespace quorvel::stt

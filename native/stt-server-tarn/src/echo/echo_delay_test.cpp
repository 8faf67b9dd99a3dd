/*
 * Checks the delay search on noise and its shifted copies, then the vote over hand-made candidates
 * and the shifting function by themselves. Since delayed builds its echo with
 * delay_reference_signal, the lag tests rest on that function as well; its own test pins the
 * direction and the zero padding with short literal signals.
 */
#include "echo/echo_delay.h"

#include <gtest/gtest.h>

#include <vector>

#include "echo/echo_test_support.h"

namespace quorvel::stt {
namespace {

using testing_support::noise;

// mic[t] = gain * ref[t - lag], zero where that index does not exist.
std::vector<float> delayed(const std::vector<float>& ref, int64_t lag, float gain) {
    std::vector<float> out = delay_reference_signal(ref, lag, ref.size());
    for (float& s : out) s *= gain;
    return out;
}

TEST(EchoDelay, TooShortOrSilentSignalsAreNotApplied) {
    const std::vector<float> loud = noise(64000, 0.1f, 1);
    // One sample short of the minimum; both orders are tried because the shorter signal decides.
    const std::vector<float> short_signal = noise(31999, 0.1f, 2);
    const std::vector<float> silent(64000, 0.0005f);  // RMS below 0.001
    EXPECT_FALSE(estimate_echo_delay(short_signal, loud).applied);
    EXPECT_FALSE(estimate_echo_delay(loud, short_signal).applied);
    EXPECT_FALSE(estimate_echo_delay(loud, silent).applied);
    // Without any candidate the estimate carries no numbers.
    const DelayEstimate none = estimate_echo_delay(loud, silent);
    EXPECT_EQ(none.medianLag, 0);
    EXPECT_EQ(none.matchingWindows, 0u);
    EXPECT_EQ(none.bestPeak, 0.0f);
}

class EchoDelayLag : public testing::TestWithParam<int64_t> {};

TEST_P(EchoDelayLag, EveryActiveWindowFindsTheDelayOfACopy) {
    const int64_t lag = GetParam();
    const std::vector<float> ref = noise(80000, 0.05f, 3);
    // A lag of 9600 leaves the first window 9600 zeros and 22400 matching samples, so its peak is
    // about sqrt(22400 / 32000) = 0.84, still far above 0.12.
    const std::vector<float> mic = delayed(ref, lag, 0.5f);
    const std::vector<LagCandidate> candidates = find_lag_candidates(mic, ref);
    ASSERT_EQ(candidates.size(), 4u);  // windows at 0, 16000, 32000, 48000
    for (const LagCandidate& c : candidates) {
        EXPECT_EQ(c.lagSamples, lag);
        EXPECT_GE(c.peak, ECHO_PEAK_THRESHOLD);
    }
    const DelayEstimate estimate = estimate_echo_delay(mic, ref);
    EXPECT_TRUE(estimate.applied);
    EXPECT_EQ(estimate.medianLag, lag);
    EXPECT_EQ(estimate.matchingWindows, 4u);
}

// 9600 and -4800 are the two ends of the search, both included; a negative lag means the
// microphone is ahead of the reference.
INSTANTIATE_TEST_SUITE_P(Lags, EchoDelayLag, testing::Values(160, -1000, 9600, -4800));

TEST(EchoDelay, LagsOutsideTheSearchedRangeAreNotFound) {
    const std::vector<float> ref = noise(80000, 0.05f, 4);
    for (int64_t lag : {10000, -6000}) {
        for (const LagCandidate& c : find_lag_candidates(delayed(ref, lag, 0.5f), ref)) {
            // Noise may still yield some candidate, so the test rules out the true lag, not the
            // presence of candidates.
            EXPECT_NE(c.lagSamples, lag);
        }
    }
}

// median and matching are compared only when applied is true.
struct SummaryCase {
    std::vector<int64_t> lags;
    bool applied;
    int64_t median;
    uint64_t matching;
};

class EchoDelaySummary : public testing::TestWithParam<SummaryCase> {};

TEST_P(EchoDelaySummary, MedianIsTheUpperMiddleAndMatchesDecide) {
    const SummaryCase& c = GetParam();
    std::vector<LagCandidate> candidates;
    float peak = 0.2f;
    for (int64_t lag : c.lags) candidates.push_back({lag, peak += 0.1f});
    const DelayEstimate estimate = summarize_lag_candidates(candidates);
    EXPECT_EQ(estimate.applied, c.applied);
    if (!c.applied) return;
    EXPECT_EQ(estimate.medianLag, c.median);
    EXPECT_EQ(estimate.matchingWindows, c.matching);
}

// Sorted, the third case is 101, 340, 341, 900: index 4 / 2 = 2 picks 341, 900 is 559 away and
// three lags match. In 100, 900 the median is 900, which matches itself alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, EchoDelaySummary,
    testing::Values(SummaryCase{{100, 100, 105, 900}, true, 105, 3},
                    SummaryCase{{100, 900}, false, 0, 0},
                    SummaryCase{{900, 101, 340, 341}, true, 341, 3},  // 101 is exactly 240 off
                    SummaryCase{{500}, false, 0, 0}));

// The median of 100, 102 and 900 is 102, so the strongest peak belongs to a window that does not
// count.
TEST(EchoDelay, BestPeakComesFromMatchingWindowsOnly) {
    const std::vector<LagCandidate> candidates{{100, 0.3f}, {900, 0.9f}, {102, 0.5f}};
    const DelayEstimate estimate = summarize_lag_candidates(candidates);
    ASSERT_TRUE(estimate.applied);
    EXPECT_EQ(estimate.bestPeak, 0.5f);
}

TEST(EchoDelay, AlignedReferenceShiftsAndPadsWithZeros) {
    const std::vector<float> ref{1, 2, 3, 4};
    EXPECT_EQ(delay_reference_signal(ref, 2, 6), (std::vector<float>{0, 0, 1, 2, 3, 4}));
    EXPECT_EQ(delay_reference_signal(ref, -1, 5), (std::vector<float>{2, 3, 4, 0, 0}));
    EXPECT_EQ(delay_reference_signal(ref, 10, 3), (std::vector<float>{0, 0, 0}));
}

}  // namespace
}  // namespace quorvel::stt

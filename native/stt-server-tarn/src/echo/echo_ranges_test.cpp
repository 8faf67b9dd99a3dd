/*
 * Checks the activity flags on a signal with known levels, and the range building against sample
 * positions worked out by hand.
 */
#include "echo/echo_ranges.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorvel::stt {
namespace {

// Each index in `active` must be below `count`.
std::vector<bool> flags_with(size_t count, std::initializer_list<size_t> active) {
    std::vector<bool> flags(count, false);
    for (size_t i : active) flags[i] = true;
    return flags;
}

TEST(EchoRanges, ActivityIsTestedPerChunkWithAShorterLastChunk) {
    // 2 full chunks and a 100-sample tail: quiet, loud, loud tail.
    std::vector<float> signal(3300, 0.0005f);
    // The quiet level is half of the 0.001 threshold and this one is twice it.
    for (size_t i = 1600; i < 3200; ++i) signal[i] = 0.002f;
    // The tail is active only if its sum is divided by its own 100 samples; divided by 1600 its
    // RMS would be about 0.000275.
    for (size_t i = 3200; i < 3300; ++i) signal[i] = 0.0011f;
    EXPECT_EQ(reference_activity_flags(signal, 1600), (std::vector<bool>{false, true, true}));
    EXPECT_TRUE(reference_activity_flags({}, 1600).empty());
}

struct RangeCase {
    std::vector<bool> flags;
    size_t mic_length;
    std::vector<EchoRange> ranges;
};

class EchoRangeRules : public testing::TestWithParam<RangeCase> {};

TEST_P(EchoRangeRules, ChunksAreWidenedClampedAndJoined) {
    const RangeCase& c = GetParam();
    EXPECT_EQ(find_active_echo_ranges(c.flags, c.mic_length), c.ranges);
}

// Chunk 20 widens to chunks 10 to 30, which is [16000, 49600). Chunk 41 widens to a start of 31 *
// 1600 = 49600 and is joined, while chunk 42 starts at 51200 and stays apart. Chunk 3 has fewer
// than 10 chunks before it, so its range starts at 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, EchoRangeRules,
    testing::Values(RangeCase{flags_with(100, {3}), 160000, {{0, 22400}}},
                    RangeCase{flags_with(100, {20, 41}), 160000, {{16000, 83200}}},  // touching
                    RangeCase{flags_with(100, {20, 42}), 160000, {{16000, 49600}, {51200, 84800}}},
                    RangeCase{flags_with(100, {20, 21, 22}), 160000, {{16000, 52800}}},
                    RangeCase{flags_with(100, {99}), 159000, {{142400, 159000}}},  // end clamped
                    RangeCase{flags_with(100, {}), 160000, {}}));

}  // namespace
}  // namespace quorvel::stt

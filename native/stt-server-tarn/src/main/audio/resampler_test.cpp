/*
 * Pins down the resampler's interpolation, its length prediction and its rate conversion with
 * small inputs whose results can be worked out by hand.
 */
#include "main/audio/resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace quorvel::stt {
namespace {

TEST(Resampler, InterpolatesAndReusesLastSample) {
    const std::vector<float> in{0.0f, 1.0f};
    // The outputs sit at input positions 0, 0.5, 1 and 1.5. The last has no following sample, so
    // it repeats 1.0 instead of interpolating.
    EXPECT_EQ(resample_to_16k(in, 8000), (std::vector<float>{0.0f, 0.5f, 1.0f, 1.0f}));
}

TEST(Resampler, DownsamplesByPickingPositions) {
    const std::vector<float> three{0.25f, 0.5f, 0.75f};
    EXPECT_EQ(resample_to_16k(three, 48000), (std::vector<float>{0.25f}));

    std::vector<float> ramp(441);
    // Each sample equals its own index, so an output value reads directly as its input position.
    // 441 samples at 44100 Hz last 10 ms, hence 160 outputs.
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i);
    const auto out = resample_to_16k(ramp, 44100);
    ASSERT_EQ(out.size(), 160u);
    // Output 1 sits at input position 2.75625.
    EXPECT_FLOAT_EQ(out[1], 2.75625f);
}

TEST(Resampler, PassesThrough16kAndEmptyInput) {
    const std::vector<float> in{0.1f, -0.2f, 0.3f};
    EXPECT_EQ(resample_to_16k(in, 16000), in);
    EXPECT_TRUE(resample_to_16k({}, 44100).empty());
}

TEST(Resampler, ResampledLengthIsTheOutputLengthAndSaturates) {
    const struct {
        uint64_t count;
        uint32_t rate;
    } cases[] = {{2, 8000}, {3, 48000}, {441, 44100}, {1000, 22050}, {7, 1}, {5, 16000}};
    // 1000 samples at 22050 Hz give 725.6, rounded up to 726; output 725 still falls at position
    // 999.1, inside the input, so the loop does not stop short.
    for (const auto& c : cases) {
        const std::vector<float> in(c.count, 0.5f);
        EXPECT_EQ(resampled_length(c.count, c.rate), resample_to_16k(in, c.rate).size())
            << c.count << " at " << c.rate;
    }
    // Only the length is computed here; resampling would need 16 billion floats.
    EXPECT_EQ(resampled_length(1'000'000, 1), 16'000'000'000u);
    EXPECT_EQ(resampled_length(std::numeric_limits<uint64_t>::max(), 1),
              std::numeric_limits<uint64_t>::max());
}

TEST(Resampler, SourceRateFromFloat) {
    constexpr uint32_t MAX = std::numeric_limits<uint32_t>::max();
    const struct {
        double rate;
        uint32_t expected;
    } cases[] = {
        {44100.0, 44100},
        {2.5, 3},  // halves round away from zero
        {47999.5, 48000},
        {0.4, 1},
        {0.0, 1},
        {-5.0, 1},
        {std::nan(""), 1},
        {1e12, MAX},
        {std::numeric_limits<double>::infinity(), MAX},
        {-std::numeric_limits<double>::infinity(), 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resampler_source_rate(c.rate), c.expected) << c.rate;
    }
}

}  // namespace
}  // namespace quorvel::stt

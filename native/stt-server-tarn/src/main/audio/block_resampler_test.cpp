/*
 * Checks that resampling in blocks gives exactly the output of resampling the whole input at once.
 * Each combination of rate, length and block size gets a fresh BlockResampler, because its
 * position carries over from one feed to the next.
 */
#include "main/audio/block_resampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "main/audio/resampler.h"

namespace quorvel::stt {
namespace {

// The blocks' output against resample_to_16k on the whole input, value for
// value, for rates up and down and blocks of every size from one sample.
TEST(BlockResampler, GivesWhatTheWholeInputResampledGives) {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> level(-1.0f, 1.0f);
    // The extremes matter: at 1 Hz one sample yields 16,000 outputs, while at 4294967295 Hz even
    // 4801 samples round to a length of 0.
    for (const uint32_t rate :
         {1u, 8000u, 11025u, 16000u, 22050u, 44100u, 48000u, 96000u, 4294967295u}) {
        for (const size_t count : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{4801}}) {
            std::vector<float> input(count);
            for (float& value : input) value = level(random);
            const std::vector<float> whole = resample_to_16k(input, rate);
            // A block of count + 1 feeds the whole input in one call. With count 0 nothing is fed,
            // and both outputs stay empty.
            for (const size_t block : {size_t{1}, size_t{2}, size_t{3}, size_t{1000}, count + 1}) {
                SCOPED_TRACE(std::to_string(rate) + " Hz, " + std::to_string(count) +
                             " samples in blocks of " + std::to_string(block));
                BlockResampler resampler(rate, count);
                EXPECT_EQ(resampler.output_length(), resampled_length(count, rate));
                std::vector<float> out;
                for (size_t at = 0; at < count; at += block) {
                    const size_t n = std::min(block, count - at);
                    resampler.feed({input.data() + at, n}, out);
                }
                EXPECT_EQ(out, whole);
            }
        }
    }
}

}  // namespace
}  // namespace quorvel::stt

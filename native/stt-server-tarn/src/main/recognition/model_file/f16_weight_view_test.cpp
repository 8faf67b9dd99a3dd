/*
 * Tests the f16 conversion and the view built on it against independent references. The conversion
 * is compared bit for bit with ggml's, over hand-picked edges and random bit patterns. The view of
 * a generated f32 model is read whole and compared with the f16 model of the same weights, and
 * that whole read then serves as the reference for many small ones. Models of other types are only
 * checked not to be taken for f32.
 */
#include "main/recognition/model_file/f16_weight_view.h"

#include <ggml.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "quorvel/common/file_io.h"

namespace quorvel::stt {
namespace {

// A file that cannot be read gives an empty vector, which the tests catch with an assertion on its
// size or through the layout check.
std::vector<uint8_t> read_model(const char* name) {
    auto read =
        common::read_whole_file(std::filesystem::path(QUORVEL_TEST_WHISPER_MODEL_DIR) / name);
    return read.ok() ? *read : std::vector<uint8_t>{};
}

// Rounding to nearest even at each edge of the f16 range, against ggml's
// own conversion.
TEST(F16Conversion, RoundsAsGgmlDoes) {
    const float min_normal = std::ldexp(1.0f, -14);
    const float min_subnormal = std::ldexp(1.0f, -24);
    std::vector<float> values = {0.0f,
                                 -0.0f,
                                 1.0f,
                                 -2.5f,
                                 1.0f + std::ldexp(1.0f, -11),      // tie, down to even
                                 1.0f + 3 * std::ldexp(1.0f, -11),  // tie, up to even
                                 65504.0f,
                                 65519.0f,
                                 65520.0f,
                                 -1e9f,
                                 std::numeric_limits<float>::infinity(),
                                 min_normal,
                                 std::nextafter(min_normal, 0.0f),
                                 min_subnormal,
                                 min_subnormal / 2,      // tie, down to zero
                                 3 * min_subnormal / 2,  // tie, up to two
                                 min_subnormal / 3,
                                 1e-30f};
    // The fixed seed gives the same values on each run. Drawing bit patterns rather than numbers
    // spreads them over all exponents, so subnormals and overflow come up too.
    std::mt19937 random(7);
    for (int i = 0; i < 100000; ++i) {
        const float value = std::bit_cast<float>(static_cast<uint32_t>(random()));
        // NaNs are left out because this comparison is of exact bits; below, they only have to
        // stay NaNs.
        if (!std::isnan(value)) values.push_back(value);
    }
    for (float value : values) {
        EXPECT_EQ(f32_to_f16_bits(value), ggml_fp32_to_fp16(value)) << value;
    }
    const uint16_t nan = f32_to_f16_bits(std::numeric_limits<float>::quiet_NaN());
    EXPECT_TRUE(std::isnan(ggml_fp16_to_fp32(nan)));
    // Only the lowest mantissa bit is set, and the cut to ten bits loses it; without the forced
    // quiet bit the result would be minus infinity.
    EXPECT_TRUE(std::isnan(ggml_fp16_to_fp32(f32_to_f16_bits(std::bit_cast<float>(0xff800001u)))));
}

// The generated f32 model, read through the view, is the generated f16
// model of the same weights, whichever way it is read. The generator
// rounds its f16 weights from 64 bits, so a rare one lies an f16 step from
// its f32 value's rounding.
TEST(F16WeightView, ShowsAnF32ModelAsTheF16ModelOfItsWeights) {
    const std::vector<uint8_t> f32 = read_model("whisper-random-64-f32.bin");
    const std::vector<uint8_t> f16 = read_model("whisper-random-64.bin");
    ASSERT_FALSE(f32.empty());
    ASSERT_FALSE(f16.empty());
    // Borrows the vector's bytes, and the view keeps a reference to `file`, so both must outlive
    // the view.
    const MemoryModelFileBytes file(f32);
    auto layout = check_whisper_model_file(file);
    ASSERT_TRUE(layout.ok()) << layout.error().chain_text();
    ASSERT_TRUE(stores_f32_weights(*layout));

    const F16WeightView view(file, *layout);
    ASSERT_EQ(view.size(), f16.size());
    std::vector<uint8_t> whole(view.size());
    ASSERT_TRUE(view.read_at(0, whole).ok());
    auto f16_layout = check_whisper_model_file(MemoryModelFileBytes(f16));
    ASSERT_TRUE(f16_layout.ok()) << f16_layout.error().chain_text();
    size_t off_by_one_step = 0;
    uint64_t at = 0;
    for (const WhisperTensorExtent& tensor : f16_layout->tensors) {
        // A weight is compared exactly up to its data, which covers its header; any other tensor
        // is compared to the end of its data.
        const uint64_t data_end = tensor.weight ? tensor.data_offset : tensor.data_end;
        ASSERT_TRUE(std::equal(whole.begin() + at, whole.begin() + data_end, f16.begin() + at))
            << tensor.name;
        for (uint64_t i = data_end; i < tensor.data_end; i += 2) {
            // Read as little-endian bit patterns, neighbouring f16 values of one sign differ by 1.
            const int ours = whole[i] | whole[i + 1] << 8;
            const int theirs = f16[i] | f16[i + 1] << 8;
            if (ours == theirs) continue;
            ASSERT_EQ(std::abs(ours - theirs), 1) << tensor.name << " at byte " << i;
            ++off_by_one_step;
        }
        at = tensor.data_end;
    }
    // Fewer than one value in 10000 may differ: for a view of 1,000,000 bytes, fewer than 50.
    EXPECT_LT(off_by_one_step, whole.size() / 2 / 10000);

    // Small reads at odd offsets start and end inside fields and values.
    std::mt19937 random(3);
    for (int i = 0; i < 2000; ++i) {
        const uint64_t offset = random() % view.size();
        // Between 1 and 37 bytes, cut at the view's end because read_at requires a range within
        // size().
        const size_t count = std::min<uint64_t>(1 + random() % 37, view.size() - offset);
        std::vector<uint8_t> part(count);
        ASSERT_TRUE(view.read_at(offset, part).ok());
        ASSERT_TRUE(std::equal(part.begin(), part.end(), whole.begin() + offset)) << offset;
    }

    // The view must pass the same check as a file, its rewritten type fields included, and no
    // longer count as f32.
    auto checked = check_whisper_model_file(view);
    ASSERT_TRUE(checked.ok()) << checked.error().chain_text();
    EXPECT_FALSE(stores_f32_weights(*checked));
}

TEST(F16WeightView, LeavesOtherModelsAsTheyAre) {
    for (const char* name :
         {"whisper-random-64.bin", "whisper-random-64-q4_0.bin", "whisper-random-64-q8_0.bin"}) {
        const std::vector<uint8_t> bytes = read_model(name);
        auto layout = check_whisper_model_file(MemoryModelFileBytes(bytes));
        ASSERT_TRUE(layout.ok()) << name << ": " << layout.error().chain_text();
        EXPECT_FALSE(stores_f32_weights(*layout)) << name;
    }
}

}  // namespace
}  // namespace quorvel::stt

#include "echo/echo_suppressor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "echo/echo_model.h"
#include "echo/echo_test_support.h"

namespace quorvel::stt {
namespace {

using testing_support::passthrough_model_path;
using testing_support::read_bytes;

TEST(EchoSuppressor, CrossFadeKeepsTheEndsAndReplacesTheMiddle) {
    // L = 1: fade 1, w = 0, the microphone sample stays.
    std::vector<float> one{5.0f};
    blend_processed_range(one, 0, std::vector<float>{-1.0f});
    EXPECT_EQ(one[0], 5.0f);

    // L = 400 at offset 3: fade 160.
    std::vector<float> output(410, 1.0f);
    blend_processed_range(output, 3, std::vector<float>(400, 0.0f));
    EXPECT_EQ(output[2], 1.0f);    // before the range
    EXPECT_EQ(output[3], 1.0f);    // i = 0
    EXPECT_EQ(output[402], 1.0f);  // i = 399
    EXPECT_FLOAT_EQ(output[3 + 80], 0.5f);
    for (size_t i = 160; i <= 239; ++i) EXPECT_EQ(output[3 + i], 0.0f) << i;
    EXPECT_GT(output[3 + 159], 0.0f);
    EXPECT_GT(output[3 + 240], 0.0f);
    EXPECT_EQ(output[403], 1.0f);  // after the range
}

class EchoModelRun : public testing::TestWithParam<size_t> {
protected:
    static void SetUpTestSuite() {
        static const std::vector<uint8_t> mask =
            read_bytes(passthrough_model_path("echo_mask.onnx"));
        static const std::vector<uint8_t> time =
            read_bytes(passthrough_model_path("echo_time.onnx"));
        auto m1 = load_echo_model(mask);
        auto m2 = load_echo_model(time);
        ASSERT_TRUE(m1.ok()) << m1.error().chain_text();
        ASSERT_TRUE(m2.ok()) << m2.error().chain_text();
        mask_model_ = new Ort::Session(std::move(m1).value());
        time_model_ = new Ort::Session(std::move(m2).value());
    }
    static void TearDownTestSuite() {
        delete mask_model_;
        delete time_model_;
    }
    static inline Ort::Session* mask_model_ = nullptr;
    static inline Ort::Session* time_model_ = nullptr;
};

// With gain 1 the pair must give back every sample of the stretch: the
// blocks cover all of it and the output starts at the right offset.
TEST_P(EchoModelRun, PassThroughPairReproducesTheWholeStretch) {
    const size_t length = GetParam();
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    std::vector<float> mic(length), ref(length);
    for (size_t i = 0; i < length; ++i) {
        mic[i] = dist(rng);
        ref[i] = dist(rng);
    }
    const auto cleaned = run_echo_models_on_range(mic, ref, *mask_model_, *time_model_);
    ASSERT_TRUE(cleaned.ok()) << cleaned.error().chain_text();
    ASSERT_EQ(cleaned->size(), length);
    for (size_t i = 0; i < length; ++i) ASSERT_NEAR((*cleaned)[i], mic[i], 1e-5f) << i;
}

// 1 and 127 samples take 9 blocks, 1000 samples 16, 1152 + 128 - 1 ends one
// sample before a block boundary.
INSTANTIATE_TEST_SUITE_P(Lengths, EchoModelRun, testing::Values(1, 127, 128, 1000, 1279, 4000));

double energy(std::span<const float> x) {
    double sum = 0.0;
    for (float v : x) sum += static_cast<double>(v) * v;
    return sum;
}

// The embedded pair removes an echo that arrives 480 samples after the
// aligned reference (where the delay estimate puts it) and leaves a
// microphone signal alone while the reference is silent.
TEST(EchoModels, EmbeddedPairRemovesAnAlignedEchoAndKeepsATalkerWithoutOne) {
    auto mask = load_echo_model(embedded_echo_mask_model());
    auto time = load_echo_model(embedded_echo_time_model());
    ASSERT_TRUE(mask.ok()) << mask.error().chain_text();
    ASSERT_TRUE(time.ok()) << time.error().chain_text();

    const size_t length = 4 * 16000;
    std::mt19937 rng(11);
    std::normal_distribution<float> dist(0.0f, 0.05f);
    std::vector<float> ref(length), echo(length, 0.0f), tone(length), silent(length, 0.0f);
    for (size_t i = 0; i < length; ++i) {
        ref[i] = dist(rng);
        tone[i] = 0.1f * std::sin(0.05f * static_cast<float>(i));
    }
    for (size_t i = 480; i < length; ++i) echo[i] = 0.5f * ref[i - 480];

    const auto cleaned = run_echo_models_on_range(echo, ref, *mask, *time);
    ASSERT_TRUE(cleaned.ok()) << cleaned.error().chain_text();
    // After the first second the echo-path gain has settled.
    const auto settled = [](std::span<const float> x) { return x.subspan(16000); };
    EXPECT_GT(10.0 * std::log10(energy(settled(echo)) / energy(settled(*cleaned))), 20.0);

    const auto kept = run_echo_models_on_range(tone, silent, *mask, *time);
    ASSERT_TRUE(kept.ok()) << kept.error().chain_text();
    EXPECT_NEAR(10.0 * std::log10(energy(*kept) / energy(tone)), 0.0, 0.5);
}

TEST(EchoModels, EmbeddedModelsLoadAndGarbageDoesNot) {
    EXPECT_TRUE(load_echo_model(embedded_echo_mask_model()).ok());
    EXPECT_TRUE(load_echo_model(embedded_echo_time_model()).ok());
    const std::vector<uint8_t> garbage(64, 0x5a);
    const auto bad = load_echo_model(garbage);
    ASSERT_FALSE(bad.ok());
    EXPECT_FALSE(bad.error().message().empty());
}

}  // namespace
}  // namespace quorvel::stt

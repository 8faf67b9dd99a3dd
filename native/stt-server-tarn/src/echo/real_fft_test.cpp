#include "echo/real_fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

namespace quorvel::stt {
namespace {

class RealFftSizes : public testing::TestWithParam<size_t> {};

// A sine of k cycles puts -n/2 i into bin k and nothing elsewhere: the
// forward transform uses e^(-2 pi i k t / n), no window and no scaling, as
// the delay estimate's lag sign and the models' magnitudes assume.
TEST_P(RealFftSizes, ForwardOfASineFillsOneBinWithTheUnscaledNegativeImaginary) {
    const size_t n = GetParam();
    const size_t k = 5;
    std::vector<float> samples(n);
    for (size_t t = 0; t < n; ++t) {
        samples[t] =
            static_cast<float>(std::sin(2.0 * std::numbers::pi * double(k * t) / double(n)));
    }
    const RealFft fft(n);
    ASSERT_EQ(fft.bins(), n / 2 + 1);
    std::vector<std::complex<float>> spectrum(fft.bins());
    fft.forward(samples, spectrum);

    const float half = static_cast<float>(n) / 2.0f;
    EXPECT_NEAR(spectrum[k].real(), 0.0f, 1e-4f * half);
    EXPECT_NEAR(spectrum[k].imag(), -half, 1e-4f * half);
    for (size_t b = 0; b < spectrum.size(); ++b) {
        if (b != k) {
            EXPECT_LT(std::abs(spectrum[b]), 1e-4f * half) << b;
        }
    }
}

TEST_P(RealFftSizes, InverseOfForwardGivesTheSamplesTimesTheSize) {
    const size_t n = GetParam();
    std::mt19937 rng(7);
    std::normal_distribution<float> dist(0.0f, 0.3f);
    std::vector<float> samples(n);
    for (float& s : samples) s = dist(rng);

    const RealFft fft(n);
    std::vector<std::complex<float>> spectrum(fft.bins());
    fft.forward(samples, spectrum);
    EXPECT_EQ(spectrum.front().imag(), 0.0f);
    EXPECT_EQ(spectrum.back().imag(), 0.0f);
    const std::vector<std::complex<float>> kept = spectrum;

    std::vector<float> back(n);
    ASSERT_TRUE(fft.inverse(spectrum, back).ok());
    EXPECT_EQ(spectrum, kept);  // the caller's spectrum is only read
    double worst = 0.0;
    for (size_t t = 0; t < n; ++t) {
        worst = std::max(worst, std::fabs(double(back[t]) / double(n) - double(samples[t])));
    }
    EXPECT_LT(worst, 1e-5);
}

// The two sizes the echo mode uses: the models' blocks and the delay
// estimate's windows.
INSTANTIATE_TEST_SUITE_P(EchoSizes, RealFftSizes, testing::Values(512, 131072));

TEST(RealFft, InverseRefusesImaginaryEndBinsAndLeavesTheSamples) {
    const RealFft fft(512);
    for (size_t end : {size_t{0}, size_t{256}}) {
        std::vector<std::complex<float>> spectrum(fft.bins(), {1.0f, 0.0f});
        spectrum[end].imag(0.5f);
        std::vector<float> samples(512, 3.0f);
        const common::Status status = fft.inverse(spectrum, samples);
        ASSERT_FALSE(status.ok()) << end;
        EXPECT_EQ(status.error().chain_text(),
                  "the first and last bins of a real inverse transform must be real");
        EXPECT_EQ(samples, std::vector<float>(512, 3.0f));
    }
}

}  // namespace
}  // namespace quorvel::stt

#include "echo/real_fft.h"

#include <kiss_fftr.h>

#include <cassert>
#include <cstdlib>

namespace quorvel::stt {

namespace {

// std::complex<float> is specified to be laid out as two floats, as is
// kiss_fft_cpx.
static_assert(sizeof(std::complex<float>) == sizeof(kiss_fft_cpx));

kiss_fftr_state* make_plan(size_t size, bool inverse) {
    kiss_fftr_state* plan =
        kiss_fftr_alloc(static_cast<int>(size), inverse ? 1 : 0, nullptr, nullptr);
    // Only an odd size or an exhausted heap fails here; neither is recoverable.
    if (plan == nullptr) std::abort();
    return plan;
}

}  // namespace

RealFft::RealFft(size_t size)
    : size_(size), forward_plan_(make_plan(size, false)), inverse_plan_(make_plan(size, true)) {}

RealFft::~RealFft() {
    kiss_fftr_free(forward_plan_);
    kiss_fftr_free(inverse_plan_);
}

void RealFft::forward(std::span<const float> samples,
                      std::span<std::complex<float>> spectrum) const {
    assert(samples.size() == size_ && spectrum.size() == bins());
    kiss_fftr(forward_plan_, samples.data(), reinterpret_cast<kiss_fft_cpx*>(spectrum.data()));
}

common::Status RealFft::inverse(std::span<const std::complex<float>> spectrum,
                                std::span<float> samples) const {
    assert(samples.size() == size_ && spectrum.size() == bins());
    if (spectrum.front().imag() != 0.0f || spectrum.back().imag() != 0.0f) {
        return common::Error("the first and last bins of a real inverse transform must be real");
    }
    // The library reads the spectrum and works in the plan's own buffer.
    kiss_fftri(inverse_plan_, reinterpret_cast<const kiss_fft_cpx*>(spectrum.data()),
               samples.data());
    return common::Ok{};
}

}  // namespace quorvel::stt

#include "echo/real_fft.h"

#include <fftw3.h>

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <mutex>

namespace quorvel::stt {

namespace {

// std::complex<float> is specified to be laid out as two floats, as is
// fftwf_complex.
static_assert(sizeof(std::complex<float>) == sizeof(fftwf_complex));

// The library's planner keeps process-wide tables and must not run on two
// threads at once; transforms with finished plans may.
std::mutex& planner_mutex() {
    static std::mutex mutex;
    return mutex;
}

template <typename T>
T* checked(T* p) {
    // Allocation fails only on an exhausted heap, and an estimated plan of
    // any size always exists; neither failure is recoverable.
    if (p == nullptr) std::abort();
    return p;
}

fftwf_complex* as_fftw(std::complex<float>* p) { return reinterpret_cast<fftwf_complex*>(p); }

}  // namespace

RealFft::RealFft(size_t size)
    : size_(size),
      samples_(checked(fftwf_alloc_real(size))),
      spectrum_(
          reinterpret_cast<std::complex<float>*>(checked(fftwf_alloc_complex(size / 2 + 1)))) {
    const std::lock_guard lock(planner_mutex());
    const int n = static_cast<int>(size);
    forward_plan_ = checked(fftwf_plan_dft_r2c_1d(n, samples_, as_fftw(spectrum_), FFTW_ESTIMATE));
    inverse_plan_ = checked(fftwf_plan_dft_c2r_1d(n, as_fftw(spectrum_), samples_, FFTW_ESTIMATE));
}

RealFft::~RealFft() {
    {
        const std::lock_guard lock(planner_mutex());
        fftwf_destroy_plan(forward_plan_);
        fftwf_destroy_plan(inverse_plan_);
    }
    fftwf_free(spectrum_);
    fftwf_free(samples_);
}

void RealFft::forward(std::span<const float> samples,
                      std::span<std::complex<float>> spectrum) const {
    assert(samples.size() == size_ && spectrum.size() == bins());
    std::copy(samples.begin(), samples.end(), samples_);
    fftwf_execute(forward_plan_);
    std::copy(spectrum_, spectrum_ + bins(), spectrum.begin());
}

common::Status RealFft::inverse(std::span<const std::complex<float>> spectrum,
                                std::span<float> samples) const {
    assert(samples.size() == size_ && spectrum.size() == bins());
    if (spectrum.front().imag() != 0.0f || spectrum.back().imag() != 0.0f) {
        return common::Error("the first and last bins of a real inverse transform must be real");
    }
    // The inverse overwrites its input buffer, never the caller's spectrum.
    std::copy(spectrum.begin(), spectrum.end(), spectrum_);
    fftwf_execute(inverse_plan_);
    std::copy(samples_, samples_ + size_, samples.begin());
    return common::Ok{};
}

}  // namespace quorvel::stt

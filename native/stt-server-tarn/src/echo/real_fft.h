#pragma once

#include <complex>
#include <cstddef>
#include <span>

#include "quorvel/common/result.h"

struct kiss_fftr_state;

namespace quorvel::stt {

// Unnormalised real-input transform of a fixed even size n: forward gives
// n / 2 + 1 bins, inverse turns them back into n samples multiplied by n.
// Both plans are made once; the object is reused for every transform, by
// one thread at a time (a plan holds its own scratch buffer).
class RealFft {
public:
    explicit RealFft(size_t size);
    ~RealFft();
    RealFft(const RealFft&) = delete;
    RealFft& operator=(const RealFft&) = delete;

    size_t size() const { return size_; }
    size_t bins() const { return size_ / 2 + 1; }

    // `samples` holds size() values, `spectrum` bins() values.
    void forward(std::span<const float> samples, std::span<std::complex<float>> spectrum) const;

    // Fails when the first or last bin has a non-zero imaginary part (such a
    // spectrum has no real signal), leaving `samples` untouched.
    common::Status inverse(std::span<const std::complex<float>> spectrum,
                           std::span<float> samples) const;

private:
    size_t size_;
    kiss_fftr_state* forward_plan_;
    kiss_fftr_state* inverse_plan_;
};

}  // namespace quorvel::stt

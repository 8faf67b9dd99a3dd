#include "main/audio/block_resampler.h"

#include <cmath>

#include "main/audio/resampler.h"
#include "main/audio/sample_rate.h"

namespace quorvel::stt {

BlockResampler::BlockResampler(uint32_t source_rate, uint64_t count)
    : source_rate_(source_rate),
      count_(count),
      output_length_(resampled_length(count, source_rate)) {}

void BlockResampler::feed(std::span<const float> block, std::vector<float>& out) {
    const uint64_t start = fed_;
    fed_ += block.size();
    if (source_rate_ == STT_SAMPLE_RATE) {
        out.insert(out.end(), block.begin(), block.end());
        return;
    }
    // Input index `k` is in this block, or the previous block's last sample.
    auto sample = [&](uint64_t k) {
        return k < start ? previous_ : block[static_cast<size_t>(k - start)];
    };
    const bool all_fed = fed_ >= count_;
    for (; next_ < output_length_; ++next_) {
        const double position =
            static_cast<double>(source_rate_) * static_cast<double>(next_) / STT_SAMPLE_RATE;
        const double floor_position = std::floor(position);
        const auto k = static_cast<uint64_t>(floor_position);
        // Only floating-point error can carry the position past the input.
        if (k >= count_) {
            next_ = output_length_;
            break;
        }
        // The next sample is needed and not fed yet: the next block has it.
        if (k + 1 >= fed_ && !all_fed) break;
        const float a = sample(k);
        const float b = k + 1 < count_ ? sample(k + 1) : a;
        const auto fraction = static_cast<float>(position - floor_position);
        out.push_back(a + (b - a) * fraction);
    }
    if (!block.empty()) previous_ = block.back();
}

}  // namespace quorvel::stt

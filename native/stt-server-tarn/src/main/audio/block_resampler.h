#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace quorvel::stt {

// resample_to_16k over input that arrives in blocks: the same output, value
// for value, without holding the input whole. Only the last sample of the
// previous block is kept between blocks.
class BlockResampler {
public:
    // `count` samples in all, at `source_rate` (at least 1).
    BlockResampler(uint32_t source_rate, uint64_t count);

    // The length the output aims at (resampled_length).
    uint64_t output_length() const { return output_length_; }

    // Appends to `out` every output value that the samples fed so far
    // decide; once all `count` samples are fed, the rest. The blocks
    // together hold at most `count` samples.
    void feed(std::span<const float> block, std::vector<float>& out);

private:
    uint32_t source_rate_;
    uint64_t count_;
    uint64_t output_length_;
    uint64_t fed_ = 0;    // input samples fed so far
    uint64_t next_ = 0;   // index of the next output value
    float previous_ = 0;  // input sample fed_ - 1
};

}  // namespace quorvel::stt

#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quorvel/common/result.h"

namespace quorvel::stt {

// Samples read by echo removal at a time: 4 s at 16 kHz.
inline constexpr size_t ECHO_READ_BLOCK_SAMPLES = 65536;

// A 16 kHz mono signal of known length, read in order from its start.
class EchoSignal {
public:
    virtual ~EchoSignal() = default;
    virtual size_t length() const = 0;
    // Fills `out` with the next samples; fewer than it holds only at the end.
    virtual common::Result<size_t> read(std::span<float> out) = 0;
    // Goes back to the first sample.
    virtual common::Status rewind() = 0;
};

// A signal held in memory.
class SpanEchoSignal : public EchoSignal {
public:
    explicit SpanEchoSignal(std::span<const float> samples) : samples_(samples) {}
    size_t length() const override { return samples_.size(); }
    common::Result<size_t> read(std::span<float> out) override;
    common::Status rewind() override {
        next_ = 0;
        return common::Ok{};
    }

private:
    std::span<const float> samples_;
    size_t next_ = 0;
};

// `length` samples, element t = signal[t - shift] where that index exists,
// else 0: the streamed form of delay_reference_signal.
class ShiftedEchoSignal : public EchoSignal {
public:
    ShiftedEchoSignal(EchoSignal& signal, int64_t shift, size_t length)
        : signal_(signal), shift_(shift), length_(length) {}
    size_t length() const override { return length_; }
    common::Result<size_t> read(std::span<float> out) override;
    common::Status rewind() override;

private:
    EchoSignal& signal_;
    int64_t shift_;
    size_t length_;
    size_t next_ = 0;
    bool skipped_ = false;  // the samples before index -shift are read past
};

// Reads a signal in blocks and keeps the samples from a moving start on, so
// that windows over it can be looked at in ascending order while memory
// stays at about one window and one block.
class EchoSignalWindow {
public:
    EchoSignalWindow(EchoSignal& signal, size_t block_samples)
        : signal_(signal), block_samples_(block_samples) {}

    // Samples [begin, end) cut at the signal's length; begin is at or after
    // the last drop_before.
    common::Result<std::span<const float>> view(size_t begin, size_t end);

    // Forgets the samples before `position`.
    common::Status drop_before(size_t position);

private:
    common::Status read_block();

    EchoSignal& signal_;
    size_t block_samples_;
    std::vector<float> buffer_;
    size_t front_ = 0;  // buffer_[front_] is sample base_
    size_t base_ = 0;
};

}  // namespace quorvel::stt

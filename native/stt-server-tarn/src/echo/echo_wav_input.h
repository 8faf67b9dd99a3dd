#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "echo/echo_signal.h"
#include "quorvel/common/result.h"

namespace quorvel::stt {

// Brings samples at `rate` to 16 kHz for echo removal, piece by piece:
// floor(n / step) outputs for n inputs, box averages above 16 kHz, linear
// interpolation below. The input may come in pieces of any size; the
// outputs are those of the whole input at once.
class EchoResampler {
public:
    EchoResampler(uint64_t input_count, uint32_t rate);

    uint64_t output_length() const { return output_length_; }

    // Takes the next inputs and appends the outputs they complete to `out`.
    void push(std::span<const float> input, std::vector<float>& out);

    // Starts again at the first input.
    void reset();

private:
    uint64_t input_count_;
    uint32_t rate_;
    double step_;
    uint64_t output_length_;
    uint64_t next_output_ = 0;
    std::vector<float> held_;  // inputs from held_base_ on
    uint64_t held_base_ = 0;
};

// All of `samples` through an EchoResampler at once.
std::vector<float> resample_for_echo(std::span<const float> samples, uint32_t rate);

// A PCM16 WAV file read as 16 kHz mono samples. Errors: "failed to read
// {path}" and "invalid WAV {path}", each wrapping its cause; a read error
// later is "failed to read {path}" too.
common::Result<std::unique_ptr<EchoSignal>> open_wav_for_echo(const std::string& path);

// The whole of open_wav_for_echo's signal.
common::Result<std::vector<float>> load_wav_for_echo(const std::string& path);

}  // namespace quorvel::stt

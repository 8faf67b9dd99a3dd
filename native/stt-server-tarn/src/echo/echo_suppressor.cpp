#include "echo/echo_suppressor.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <memory>
#include <string>

#include "echo/real_fft.h"

namespace quorvel::stt {

namespace {

constexpr std::array<int64_t, 3> SPECTRUM_SHAPE{1, 1, ECHO_BLOCK_BINS};
constexpr std::array<int64_t, 3> BLOCK_SHAPE{1, 1, ECHO_BLOCK_SAMPLES};
constexpr std::array<int64_t, 4> STATE_SHAPE{1, 2, 128, 2};
constexpr std::array<const char*, 2> OUTPUT_NAMES{"Identity", "Identity_1"};

Ort::Value float_tensor(const Ort::MemoryInfo& memory, std::span<float> data,
                        std::span<const int64_t> shape) {
    return Ort::Value::CreateTensor<float>(memory, data.data(), data.size(), shape.data(),
                                           shape.size());
}

// One model with its inputs and outputs bound once to fixed buffers, so a
// run looks up no names and allocates nothing. Inputs are bound by
// position, to the session's own input names in their declared order.
class BoundModel {
public:
    BoundModel(Ort::Session& session, std::span<float> first, std::span<const int64_t> first_shape,
               std::span<float> third, std::span<const int64_t> third_shape,
               std::span<float> output, std::span<const int64_t> output_shape)
        : session_(session), binding_(session) {
        const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        Ort::AllocatorWithDefaultOptions allocator;
        std::array<Ort::Value, 3> inputs{float_tensor(memory, first, first_shape),
                                         float_tensor(memory, state_, STATE_SHAPE),
                                         float_tensor(memory, third, third_shape)};
        const size_t count = std::min(session.GetInputCount(), inputs.size());
        for (size_t i = 0; i < count; ++i) {
            binding_.BindInput(session.GetInputNameAllocated(i, allocator).get(), inputs[i]);
        }
        binding_.BindOutput(OUTPUT_NAMES[0], float_tensor(memory, output, output_shape));
        binding_.BindOutput(OUTPUT_NAMES[1], float_tensor(memory, next_state_, STATE_SHAPE));
    }

    // Runs once and carries the next state into the state input.
    void run() {
        session_.Run(run_options_, binding_);
        state_ = next_state_;
    }

private:
    Ort::Session& session_;
    Ort::RunOptions run_options_;
    std::array<float, ECHO_STATE_VALUES> state_{};
    std::array<float, ECHO_STATE_VALUES> next_state_{};
    Ort::IoBinding binding_;
};

// Moves the block by one hop and appends hop samples of the padded stretch
// that starts `pad` zeros before `signal`: position p of the padded stretch
// is signal[p - pad] inside the signal, zero outside.
void shift_in(std::span<float> block, std::span<const float> signal, size_t padded_start) {
    std::copy(block.begin() + ECHO_BLOCK_HOP, block.end(), block.begin());
    float* hop = block.data() + (ECHO_BLOCK_SAMPLES - ECHO_BLOCK_HOP);
    for (size_t i = 0; i < ECHO_BLOCK_HOP; ++i) {
        const size_t p = padded_start + i;
        hop[i] = (p >= ECHO_PAD_BEFORE_SAMPLES && p - ECHO_PAD_BEFORE_SAMPLES < signal.size())
                     ? signal[p - ECHO_PAD_BEFORE_SAMPLES]
                     : 0.0f;
    }
}

void magnitudes(std::span<const std::complex<float>> spectrum, std::span<float> out) {
    for (size_t k = 0; k < spectrum.size(); ++k) {
        out[k] = std::hypot(spectrum[k].real(), spectrum[k].imag());
    }
}

// Buffers of one range, made once and reused by every block.
struct BlockBuffers {
    std::array<float, ECHO_BLOCK_SAMPLES> mic_block{};
    std::array<float, ECHO_BLOCK_SAMPLES> ref_block{};
    std::array<float, ECHO_BLOCK_SAMPLES> overlap{};
    std::array<std::complex<float>, ECHO_BLOCK_BINS> mic_spectrum{};
    std::array<std::complex<float>, ECHO_BLOCK_BINS> ref_spectrum{};
    std::array<float, ECHO_BLOCK_BINS> mic_magnitude{};
    std::array<float, ECHO_BLOCK_BINS> ref_magnitude{};
    std::array<float, ECHO_BLOCK_BINS> mask{};
    std::array<float, ECHO_BLOCK_SAMPLES> masked_frame{};
    std::array<float, ECHO_BLOCK_SAMPLES> cleaned_block{};
};

common::Result<std::vector<float>> run_blocks(std::span<const float> mic,
                                              std::span<const float> ref, Ort::Session& mask_model,
                                              Ort::Session& time_model) {
    const size_t padded_length = ECHO_PAD_BEFORE_SAMPLES + mic.size() + ECHO_PAD_AFTER_SAMPLES;
    // Padded output position of the stretch's first sample: the front
    // padding plus the delay of the overlap-add.
    const size_t offset = ECHO_PAD_BEFORE_SAMPLES + (ECHO_BLOCK_SAMPLES - ECHO_BLOCK_HOP);

    const RealFft fft(ECHO_BLOCK_SAMPLES);
    auto buffers = std::make_unique<BlockBuffers>();
    BlockBuffers& buf = *buffers;
    std::vector<float> cleaned(mic.size(), 0.0f);

    BoundModel mask_step(mask_model, buf.mic_magnitude, SPECTRUM_SHAPE, buf.ref_magnitude,
                         SPECTRUM_SHAPE, buf.mask, SPECTRUM_SHAPE);
    BoundModel time_step(time_model, buf.masked_frame, BLOCK_SHAPE, buf.ref_block, BLOCK_SHAPE,
                         buf.cleaned_block, BLOCK_SHAPE);

    const size_t blocks = padded_length / ECHO_BLOCK_HOP;
    for (size_t b = 0; b < blocks; ++b) {
        const size_t hop_start = b * ECHO_BLOCK_HOP;
        shift_in(buf.mic_block, mic, hop_start);
        shift_in(buf.ref_block, ref, hop_start);

        fft.forward(buf.mic_block, buf.mic_spectrum);
        fft.forward(buf.ref_block, buf.ref_spectrum);
        magnitudes(buf.mic_spectrum, buf.mic_magnitude);
        magnitudes(buf.ref_spectrum, buf.ref_magnitude);

        mask_step.run();
        for (size_t k = 0; k < ECHO_BLOCK_BINS; ++k) buf.mic_spectrum[k] *= buf.mask[k];

        QUORVEL_TRY(fft.inverse(buf.mic_spectrum, buf.masked_frame));
        for (float& s : buf.masked_frame) s *= 1.0f / static_cast<float>(ECHO_BLOCK_SAMPLES);

        std::copy(buf.overlap.begin() + ECHO_BLOCK_HOP, buf.overlap.end(), buf.overlap.begin());
        std::fill(buf.overlap.end() - ECHO_BLOCK_HOP, buf.overlap.end(), 0.0f);

        time_step.run();
        for (size_t i = 0; i < ECHO_BLOCK_SAMPLES; ++i) buf.overlap[i] += buf.cleaned_block[i];

        // Keep the part of this hop that falls inside the stretch.
        for (size_t i = 0; i < ECHO_BLOCK_HOP; ++i) {
            const size_t p = hop_start + i;
            if (p >= offset && p - offset < cleaned.size()) cleaned[p - offset] = buf.overlap[i];
        }
    }
    return cleaned;
}

}  // namespace

common::Result<std::vector<float>> run_echo_models_on_range(std::span<const float> mic,
                                                            std::span<const float> ref,
                                                            Ort::Session& mask_model,
                                                            Ort::Session& time_model) {
    try {
        return run_blocks(mic, ref, mask_model, time_model);
    } catch (const Ort::Exception& e) {
        return common::Error(e.what());
    }
}

void blend_processed_range(std::vector<float>& output, size_t start,
                           std::span<const float> cleaned) {
    const size_t length = cleaned.size();
    const size_t fade = std::clamp<size_t>(length / 2, 1, ECHO_CROSSFADE_MAX_SAMPLES);
    for (size_t i = 0; i < length; ++i) {
        const size_t d = std::min(i, length - 1 - i);
        const float w = std::min(static_cast<float>(d) / static_cast<float>(fade), 1.0f);
        float& sample = output[start + i];
        sample = (1.0f - w) * sample + w * cleaned[i];
    }
}

}  // namespace quorvel::stt

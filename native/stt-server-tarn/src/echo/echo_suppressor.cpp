#include "echo/echo_suppressor.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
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

// The session's own input names, in their declared order: inputs are
// passed by position.
std::vector<std::string> input_names(const Ort::Session& session) {
    Ort::AllocatorWithDefaultOptions allocator;
    std::vector<std::string> names;
    for (size_t i = 0; i < session.GetInputCount(); ++i) {
        names.emplace_back(session.GetInputNameAllocated(i, allocator).get());
    }
    return names;
}

// One model with its input and output tensors bound to fixed buffers, so
// that a run allocates nothing.
class BoundModel {
public:
    BoundModel(Ort::Session& session, std::span<float> first, std::span<const int64_t> first_shape,
               std::span<float> third, std::span<const int64_t> third_shape,
               std::span<float> output, std::span<const int64_t> output_shape)
        : session_(session), names_(input_names(session)) {
        const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        state_.fill(0.0f);
        inputs_.push_back(float_tensor(memory, first, first_shape));
        inputs_.push_back(float_tensor(memory, state_, STATE_SHAPE));
        inputs_.push_back(float_tensor(memory, third, third_shape));
        outputs_.push_back(float_tensor(memory, output, output_shape));
        outputs_.push_back(float_tensor(memory, next_state_, STATE_SHAPE));
        for (const std::string& name : names_) name_pointers_.push_back(name.c_str());
    }

    // Runs once and carries the next state into the state input.
    void run() {
        session_.Run(Ort::RunOptions{nullptr}, name_pointers_.data(), inputs_.data(),
                     std::min(name_pointers_.size(), inputs_.size()), OUTPUT_NAMES.data(),
                     outputs_.data(), outputs_.size());
        state_ = next_state_;
    }

private:
    Ort::Session& session_;
    std::vector<std::string> names_;
    std::vector<const char*> name_pointers_;
    std::array<float, ECHO_STATE_VALUES> state_{};
    std::array<float, ECHO_STATE_VALUES> next_state_{};
    std::vector<Ort::Value> inputs_;
    std::vector<Ort::Value> outputs_;
};

void shift_in(std::vector<float>& block, std::span<const float> hop) {
    std::copy(block.begin() + ECHO_BLOCK_HOP, block.end(), block.begin());
    std::copy(hop.begin(), hop.end(), block.end() - ECHO_BLOCK_HOP);
}

void magnitudes(std::span<const std::complex<float>> spectrum, std::span<float> out) {
    for (size_t k = 0; k < spectrum.size(); ++k) {
        out[k] = std::hypot(spectrum[k].real(), spectrum[k].imag());
    }
}

common::Result<std::vector<float>> run_blocks(std::span<const float> mic,
                                              std::span<const float> ref,
                                              Ort::Session& mask_model, Ort::Session& time_model) {
    const std::vector<float> padded_mic = pad_echo_block_signal(mic, ECHO_PAD_BEFORE_SAMPLES);
    const std::vector<float> padded_ref = pad_echo_block_signal(ref, ECHO_PAD_BEFORE_SAMPLES);
    const size_t padded_length = padded_mic.size();

    const RealFft fft(ECHO_BLOCK_SAMPLES);
    std::vector<float> mic_block(ECHO_BLOCK_SAMPLES, 0.0f);
    std::vector<float> ref_block(ECHO_BLOCK_SAMPLES, 0.0f);
    std::vector<float> overlap(ECHO_BLOCK_SAMPLES, 0.0f);
    std::vector<float> output(padded_length, 0.0f);
    std::vector<std::complex<float>> mic_spectrum(ECHO_BLOCK_BINS);
    std::vector<std::complex<float>> ref_spectrum(ECHO_BLOCK_BINS);
    std::vector<float> mic_magnitude(ECHO_BLOCK_BINS);
    std::vector<float> ref_magnitude(ECHO_BLOCK_BINS);
    std::vector<float> mask(ECHO_BLOCK_BINS);
    std::vector<float> masked_frame(ECHO_BLOCK_SAMPLES);
    std::vector<float> cleaned_block(ECHO_BLOCK_SAMPLES);

    BoundModel model_1(mask_model, mic_magnitude, SPECTRUM_SHAPE, ref_magnitude, SPECTRUM_SHAPE,
                       mask, SPECTRUM_SHAPE);
    BoundModel model_2(time_model, masked_frame, BLOCK_SHAPE, ref_block, BLOCK_SHAPE,
                       cleaned_block, BLOCK_SHAPE);

    const size_t blocks = padded_length / ECHO_BLOCK_HOP;
    for (size_t b = 0; b < blocks; ++b) {
        const size_t hop_start = b * ECHO_BLOCK_HOP;
        shift_in(mic_block, std::span(padded_mic).subspan(hop_start, ECHO_BLOCK_HOP));
        shift_in(ref_block, std::span(padded_ref).subspan(hop_start, ECHO_BLOCK_HOP));

        fft.forward(mic_block, mic_spectrum);
        fft.forward(ref_block, ref_spectrum);
        magnitudes(mic_spectrum, mic_magnitude);
        magnitudes(ref_spectrum, ref_magnitude);

        model_1.run();
        for (size_t k = 0; k < ECHO_BLOCK_BINS; ++k) mic_spectrum[k] *= mask[k];

        QUORVEL_TRY(fft.inverse(mic_spectrum, masked_frame));
        for (float& s : masked_frame) s *= 1.0f / static_cast<float>(ECHO_BLOCK_SAMPLES);

        std::copy(overlap.begin() + ECHO_BLOCK_HOP, overlap.end(), overlap.begin());
        std::fill(overlap.end() - ECHO_BLOCK_HOP, overlap.end(), 0.0f);

        model_2.run();
        for (size_t i = 0; i < ECHO_BLOCK_SAMPLES; ++i) overlap[i] += cleaned_block[i];

        std::copy_n(overlap.begin(), ECHO_BLOCK_HOP, output.begin() + static_cast<ptrdiff_t>(hop_start));
    }

    const size_t offset = ECHO_PAD_BEFORE_SAMPLES + (ECHO_BLOCK_SAMPLES - ECHO_BLOCK_HOP);
    return std::vector<float>(output.begin() + static_cast<ptrdiff_t>(offset),
                              output.begin() + static_cast<ptrdiff_t>(offset + mic.size()));
}

}  // namespace

std::vector<float> pad_echo_block_signal(std::span<const float> samples, size_t before) {
    std::vector<float> padded(before + samples.size() + 2 * before, 0.0f);
    std::copy(samples.begin(), samples.end(), padded.begin() + static_cast<ptrdiff_t>(before));
    return padded;
}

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

/*
 * Cleans a microphone stretch of echo with two ONNX models run block by block, then offers the
 * cross-fade that puts the result back into a recording. Samples queue up behind 384 zeros; each
 * full hop of 128 passes through FFT, mask model, inverse FFT, time model and overlap-add. The
 * stages hand data over through shared buffers whose addresses are bound into the models, so their
 * order within a block matters. Callers push pieces and then finish once, or use the one-call
 * wrapper that does both.
 */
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
// The product, 1 * 2 * 128 * 2 = 512, has to equal ECHO_STATE_VALUES, the size of the arrays bound
// with this shape.
constexpr std::array<int64_t, 4> STATE_SHAPE{1, 2, 128, 2};
// Outputs are bound by these names, unlike inputs: the first receives the mask or the cleaned
// block, the second the next state.
constexpr std::array<const char*, 2> OUTPUT_NAMES{"Identity", "Identity_1"};

// Wraps the caller's memory without copying, so the span must stay in place for as long as the
// tensor is bound. The product of the shape has to match the span's length.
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
    // The second input is the recurrent state, held here. Since the binding points at state_ and
    // next_state_ inside this object, the object must stay at its address once built.
    BoundModel(Ort::Session& session, std::span<float> first, std::span<const int64_t> first_shape,
               std::span<float> third, std::span<const int64_t> third_shape,
               std::span<float> output, std::span<const int64_t> output_shape)
        : session_(session), binding_(session) {
        const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        Ort::AllocatorWithDefaultOptions allocator;
        std::array<Ort::Value, 3> inputs{float_tensor(memory, first, first_shape),
                                         float_tensor(memory, state_, STATE_SHAPE),
                                         float_tensor(memory, third, third_shape)};
        // A model that declares fewer than three inputs gets just the leading ones bound.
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
        // Copies the values, because the binding keeps reading from state_ itself. The separate
        // output array keeps the model from writing over the state it is still reading.
        state_ = next_state_;
    }

private:
    Ort::Session& session_;
    Ort::RunOptions run_options_;
    std::array<float, ECHO_STATE_VALUES> state_{};
    std::array<float, ECHO_STATE_VALUES> next_state_{};
    Ort::IoBinding binding_;
};

void magnitudes(std::span<const std::complex<float>> spectrum, std::span<float> out) {
    for (size_t k = 0; k < spectrum.size(); ++k) {
        out[k] = std::hypot(spectrum[k].real(), spectrum[k].imag());
    }
}

// Moves the block by one hop and appends the hop's samples.
void shift_in(std::span<float> block, std::span<const float> hop) {
    // Moves the last 384 samples to the front. A forward copy is right for this overlap because
    // the destination starts before the source.
    std::copy(block.begin() + ECHO_BLOCK_HOP, block.end(), block.begin());
    // The hop has to be exactly 128 samples; a longer one would write past the block.
    std::copy(hop.begin(), hop.end(), block.end() - ECHO_BLOCK_HOP);
}

// Padded output position of the stretch's first sample: the front padding
// plus the delay of the overlap-add.
constexpr size_t OUTPUT_OFFSET = ECHO_PAD_BEFORE_SAMPLES + (ECHO_BLOCK_SAMPLES - ECHO_BLOCK_HOP);

}  // namespace

// Buffers of one range, made once and reused by every block.
struct EchoRangeSuppressor::Buffers {
    std::array<float, ECHO_BLOCK_SAMPLES> mic_block{};
    // Used twice per block: transformed for the mask model, and read directly by the time model as
    // its third input.
    std::array<float, ECHO_BLOCK_SAMPLES> ref_block{};
    // Running sum of the cleaned blocks. After a block is added its first 128 values are final, as
    // four blocks (512 / 128) overlap at each position.
    std::array<float, ECHO_BLOCK_SAMPLES> overlap{};
    std::array<std::complex<float>, ECHO_BLOCK_BINS> mic_spectrum{};
    std::array<std::complex<float>, ECHO_BLOCK_BINS> ref_spectrum{};
    std::array<float, ECHO_BLOCK_BINS> mic_magnitude{};
    std::array<float, ECHO_BLOCK_BINS> ref_magnitude{};
    std::array<float, ECHO_BLOCK_BINS> mask{};
    std::array<float, ECHO_BLOCK_SAMPLES> masked_frame{};
    std::array<float, ECHO_BLOCK_SAMPLES> cleaned_block{};
};

// Ties both models to one Buffers object, which has to outlive this one. EchoRangeSuppressor
// declares buffers_ before models_, so the models are destroyed first.
struct EchoRangeSuppressor::Models {
    Models(Ort::Session& mask_model, Ort::Session& time_model, Buffers& buf)
        : mask_step(mask_model, buf.mic_magnitude, SPECTRUM_SHAPE, buf.ref_magnitude,
                    SPECTRUM_SHAPE, buf.mask, SPECTRUM_SHAPE),
          time_step(time_model, buf.masked_frame, BLOCK_SHAPE, buf.ref_block, BLOCK_SHAPE,
                    buf.cleaned_block, BLOCK_SHAPE) {}
    BoundModel mask_step;
    BoundModel time_step;
};

// The queues start with 384 zeros, so the first stretch sample enters at the fourth block, which
// covers padded positions 0 to 511.
EchoRangeSuppressor::EchoRangeSuppressor(std::unique_ptr<Buffers> buffers,
                                         std::unique_ptr<Models> models)
    : fft_(ECHO_BLOCK_SAMPLES),
      buffers_(std::move(buffers)),
      models_(std::move(models)),
      pending_mic_(ECHO_PAD_BEFORE_SAMPLES, 0.0f),
      pending_ref_(ECHO_PAD_BEFORE_SAMPLES, 0.0f) {}

// Defined here because Buffers and Models are complete types only in this file, and deleting them
// through unique_ptr needs that.
EchoRangeSuppressor::~EchoRangeSuppressor() = default;

common::Result<std::unique_ptr<EchoRangeSuppressor>> EchoRangeSuppressor::create(
    Ort::Session& mask_model, Ort::Session& time_model) {
    try {
        auto buffers = std::make_unique<Buffers>();
        auto models = std::make_unique<Models>(mask_model, time_model, *buffers);
        // Plain new, since make_unique cannot reach the private constructor. Moving the pointers
        // leaves the buffers at the addresses already bound.
        return std::unique_ptr<EchoRangeSuppressor>(
            new EchoRangeSuppressor(std::move(buffers), std::move(models)));
    } catch (const Ort::Exception& e) {
        return common::Error(e.what());
    }
}

// Needs at least one full hop pending in both queues from taken_ on; run_full_hops checks this and
// also catches what ONNX Runtime throws in here.
common::Status EchoRangeSuppressor::run_block(std::vector<float>& cleaned) {
    Buffers& buf = *buffers_;
    shift_in(buf.mic_block, std::span<const float>(pending_mic_).subspan(taken_, ECHO_BLOCK_HOP));
    shift_in(buf.ref_block, std::span<const float>(pending_ref_).subspan(taken_, ECHO_BLOCK_HOP));
    taken_ += ECHO_BLOCK_HOP;

    fft_.forward(buf.mic_block, buf.mic_spectrum);
    fft_.forward(buf.ref_block, buf.ref_spectrum);
    magnitudes(buf.mic_spectrum, buf.mic_magnitude);
    magnitudes(buf.ref_spectrum, buf.ref_magnitude);

    // Reads the two magnitude arrays and fills buf.mask through the binding, so both must be
    // computed before this call.
    models_->mask_step.run();
    // A real factor scales each bin and keeps the microphone's phase when the mask is not
    // negative.
    for (size_t k = 0; k < ECHO_BLOCK_BINS; ++k) buf.mic_spectrum[k] *= buf.mask[k];

    QUORVEL_TRY(fft_.inverse(buf.mic_spectrum, buf.masked_frame));
    // Divides by the block length, 512, to bring the inverse transform back to sample scale.
    for (float& s : buf.masked_frame) s *= 1.0f / static_cast<float>(ECHO_BLOCK_SAMPLES);

    std::copy(buf.overlap.begin() + ECHO_BLOCK_HOP, buf.overlap.end(), buf.overlap.begin());
    // The vacated last 128 places must be zero, or the addition below would build on stale sums.
    std::fill(buf.overlap.end() - ECHO_BLOCK_HOP, buf.overlap.end(), 0.0f);

    models_->time_step.run();
    for (size_t i = 0; i < ECHO_BLOCK_SAMPLES; ++i) buf.overlap[i] += buf.cleaned_block[i];

    // Keep the part of this hop that falls inside the stretch.
    const size_t hop_start = blocks_run_ * ECHO_BLOCK_HOP;
    ++blocks_run_;
    for (size_t i = 0; i < ECHO_BLOCK_HOP; ++i) {
        const size_t p = hop_start + i;
        // The second condition stops the output at the stretch's length, since the back padding
        // makes more positions available than samples went in.
        if (p >= OUTPUT_OFFSET && emitted_ < pushed_) {
            cleaned.push_back(buf.overlap[i]);
            ++emitted_;
        }
    }
    return common::Ok{};
}

// Only the microphone queue is measured, so both queues must hold the same number of samples.
common::Status EchoRangeSuppressor::run_full_hops(std::vector<float>& cleaned) {
    try {
        while (pending_mic_.size() - taken_ >= ECHO_BLOCK_HOP) QUORVEL_TRY(run_block(cleaned));
    } catch (const Ort::Exception& e) {
        return common::Error(e.what());
    }
    // The samples already taken are dropped once they outgrow the rest.
    if (taken_ > pending_mic_.size() - taken_) {
        // The loop leaves fewer than 128 samples, so one hop run is enough to get here. With 4384
        // pending, 34 hops take 4352 and 32 stay.
        pending_mic_.erase(pending_mic_.begin(),
                           pending_mic_.begin() + static_cast<ptrdiff_t>(taken_));
        pending_ref_.erase(pending_ref_.begin(),
                           pending_ref_.begin() + static_cast<ptrdiff_t>(taken_));
        taken_ = 0;
    }
    return common::Ok{};
}

common::Status EchoRangeSuppressor::push(std::span<const float> mic, std::span<const float> ref,
                                         std::vector<float>& cleaned) {
    pending_mic_.insert(pending_mic_.end(), mic.begin(), mic.end());
    pending_ref_.insert(pending_ref_.end(), ref.begin(), ref.end());
    // Counted before the blocks run, because run_block emits no more than pushed_ samples.
    pushed_ += mic.size();
    return run_full_hops(cleaned);
}

common::Status EchoRangeSuppressor::finish(std::vector<float>& cleaned) {
    // The back padding; a last partial hop is not run.
    pending_mic_.insert(pending_mic_.end(), ECHO_PAD_AFTER_SAMPLES, 0.0f);
    // These zeros are not added to pushed_, so they push out the delayed samples without
    // lengthening the result. For a stretch of 1, 384 + 1 + 768 = 1153 gives 9 blocks, of which
    // the last three could emit 384 samples and one is kept.
    pending_ref_.insert(pending_ref_.end(), ECHO_PAD_AFTER_SAMPLES, 0.0f);
    return run_full_hops(cleaned);
}

common::Result<std::vector<float>> run_echo_models_on_range(std::span<const float> mic,
                                                            std::span<const float> ref,
                                                            Ort::Session& mask_model,
                                                            Ort::Session& time_model) {
    QUORVEL_ASSIGN_OR_RETURN(const std::unique_ptr<EchoRangeSuppressor> suppressor,
                             EchoRangeSuppressor::create(mask_model, time_model));
    std::vector<float> cleaned;
    cleaned.reserve(mic.size());
    QUORVEL_TRY(suppressor->push(mic, ref, cleaned));
    QUORVEL_TRY(suppressor->finish(cleaned));
    return cleaned;
}

// Needs index < length, and so a length of at least 1; otherwise the unsigned subtraction wraps.
// The weight grows with the distance to the nearer end: for length 5 the fade is 2 and the weights
// are 0, 0.5, 1, 0.5, 0.
float echo_crossfade_weight(size_t index, size_t length) {
    const size_t fade = std::clamp<size_t>(length / 2, 1, ECHO_CROSSFADE_MAX_SAMPLES);
    const size_t d = std::min(index, length - 1 - index);
    return std::min(static_cast<float>(d) / static_cast<float>(fade), 1.0f);
}

// Changes output in place, so start + cleaned.size() must not exceed its size. An empty cleaned
// leaves it as it was.
void blend_processed_range(std::vector<float>& output, size_t start,
                           std::span<const float> cleaned) {
    const size_t length = cleaned.size();
    for (size_t i = 0; i < length; ++i) {
        output[start + i] =
            blend_echo_sample(output[start + i], cleaned[i], echo_crossfade_weight(i, length));
    }
}

}  // namespace quorvel::stt

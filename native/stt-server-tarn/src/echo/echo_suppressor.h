#pragma once

#include <onnxruntime_cxx_api.h>

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "echo/real_fft.h"
#include "quorvel/common/result.h"

namespace quorvel::stt {

// Block of the models (257 spectral bins) and the hop between blocks.
inline constexpr size_t ECHO_BLOCK_SAMPLES = 512;
inline constexpr size_t ECHO_BLOCK_BINS = ECHO_BLOCK_SAMPLES / 2 + 1;
inline constexpr size_t ECHO_BLOCK_HOP = 128;
// Recurrent state of each model, shape [1, 2, 128, 2].
inline constexpr size_t ECHO_STATE_VALUES = 512;
// Zeros before and after a range: the front padding plus the overlap-add
// delay is where the cleaned stretch starts in the model output.
inline constexpr size_t ECHO_PAD_BEFORE_SAMPLES = 384;
inline constexpr size_t ECHO_PAD_AFTER_SAMPLES = 768;
inline constexpr size_t ECHO_CROSSFADE_MAX_SAMPLES = 160;

// Runs model 1 (spectral mask) and model 2 (time-domain stage) over one
// range of a recording fed in pieces: 384 zeros, the stretch, 768 zeros,
// in blocks of 512 samples moved by 128. Both states start at zero. The
// cleaned samples come out in order, 384 to 511 samples behind the input
// (the overlap-add's delay, in whole hops), the rest at finish.
class EchoRangeSuppressor {
public:
    // Model and tensor errors are returned as they are.
    static common::Result<std::unique_ptr<EchoRangeSuppressor>> create(Ort::Session& mask_model,
                                                                       Ort::Session& time_model);
    ~EchoRangeSuppressor();
    EchoRangeSuppressor(const EchoRangeSuppressor&) = delete;
    EchoRangeSuppressor& operator=(const EchoRangeSuppressor&) = delete;

    // Takes the next samples of the stretch (mic and ref of equal length)
    // and appends the cleaned samples they complete to `cleaned`.
    common::Status push(std::span<const float> mic, std::span<const float> ref,
                        std::vector<float>& cleaned);

    // Ends the stretch: appends its remaining cleaned samples, so that as
    // many came out as went in.
    common::Status finish(std::vector<float>& cleaned);

private:
    struct Buffers;
    struct Models;
    EchoRangeSuppressor(std::unique_ptr<Buffers> buffers, std::unique_ptr<Models> models);
    common::Status run_full_hops(std::vector<float>& cleaned);
    common::Status run_block(std::vector<float>& cleaned);

    RealFft fft_;
    std::unique_ptr<Buffers> buffers_;  // bound to the models' tensors
    std::unique_ptr<Models> models_;
    // The padded stretch from the next hop on (from taken_).
    std::vector<float> pending_mic_;
    std::vector<float> pending_ref_;
    size_t taken_ = 0;
    size_t blocks_run_ = 0;
    size_t pushed_ = 0;
    size_t emitted_ = 0;
};

// Runs model 1 (spectral mask) and model 2 (time-domain stage) over blocks
// of 512 samples moved by 128; returns the cleaned stretch, mic.size() long.
// Both states start at zero. Model and tensor errors are returned as they are.
common::Result<std::vector<float>> run_echo_models_on_range(std::span<const float> mic,
                                                            std::span<const float> ref,
                                                            Ort::Session& mask_model,
                                                            Ort::Session& time_model);

// Cross-fades `cleaned` into output[start, start + cleaned.size()): the end
// samples keep the output's value, the cleaned stretch takes over linearly
// within min(max(floor(L / 2), 1), 160) samples.
void blend_processed_range(std::vector<float>& output, size_t start,
                           std::span<const float> cleaned);

// The cleaned stretch's weight at `index` of a range of `length` samples.
float echo_crossfade_weight(size_t index, size_t length);

inline float blend_echo_sample(float output, float cleaned, float weight) {
    return (1.0f - weight) * output + weight * cleaned;
}

}  // namespace quorvel::stt

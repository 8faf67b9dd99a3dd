#pragma once

#include <onnxruntime_cxx_api.h>

#include <cstddef>
#include <span>
#include <vector>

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

}  // namespace quorvel::stt

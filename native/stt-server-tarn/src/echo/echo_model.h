#pragma once

#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <span>

#include "quorvel/common/result.h"

namespace quorvel::stt {

// An echo-suppression model session made from the model's bytes in memory:
// one intra-op thread, one inter-op thread, the graph optimizer off.
common::Result<Ort::Session> load_echo_model(std::span<const uint8_t> model_bytes);

// The two models carried inside the program: the committed files
// models/echo_mask.onnx and models/echo_time.onnx, embedded at build time.
std::span<const uint8_t> embedded_echo_mask_model();
std::span<const uint8_t> embedded_echo_time_model();

}  // namespace quorvel::stt

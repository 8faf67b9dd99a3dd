#pragma once

#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <span>

#include "quorvel/common/result.h"

namespace quorvel::stt {

// An echo-suppression model session made from the model's bytes in memory:
// one intra-op thread, one inter-op thread, the graph optimizer off.
common::Result<Ort::Session> load_echo_model(std::span<const uint8_t> model_bytes);

// The two models carried inside the program (generated at build time).
std::span<const uint8_t> embedded_echo_model_1();
std::span<const uint8_t> embedded_echo_model_2();

}  // namespace quorvel::stt

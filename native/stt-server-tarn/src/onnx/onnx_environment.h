#pragma once

#include <onnxruntime_cxx_api.h>

namespace quorvel::stt {

// The process's one ONNX Runtime environment, created on first use. Every
// session (voice activity, echo suppression) is made from it.
const Ort::Env& onnx_environment();

}  // namespace quorvel::stt

#pragma once

#include <onnxruntime_cxx_api.h>

#include <thread>

namespace quorvel::stt {

// The process's one ONNX Runtime environment, created on first use. Every
// session (voice activity, echo suppression) is made from it.
const Ort::Env& onnx_environment();

// Creates the environment on a helper thread, so that its one-time set-up
// (tens of milliseconds: the operator schemas and more) overlaps the
// caller's other work. A caller that needs the environment sooner waits in
// onnx_environment(). A failure is dropped here; the next onnx_environment()
// call tries again and reports it. Joins the thread when it ends.
class OnnxEnvironmentWarmup {
public:
    OnnxEnvironmentWarmup();

private:
    std::jthread thread_;
};

}  // namespace quorvel::stt

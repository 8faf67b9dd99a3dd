#include "onnx/onnx_environment.h"

namespace quorvel::stt {

const Ort::Env& onnx_environment() {
    // A function-local static: made once, thread-safe, ended at exit.
    static const Ort::Env environment(ORT_LOGGING_LEVEL_WARNING, "QuorvelSTTServer");
    return environment;
}

}  // namespace quorvel::stt

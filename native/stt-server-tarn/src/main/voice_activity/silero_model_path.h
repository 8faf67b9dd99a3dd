#pragma once

#include <optional>
#include <string>

namespace quorvel::stt {

// What the model search looks at, taken from the process by
// `current_silero_search_context` or made up by tests.
struct SileroSearchContext {
    // Raw values of QUOR_VEL_SILERO_ONNX_VAD_MODEL_PATH and
    // QUOR_VEL_SILERO_VAD_MODEL_PATH; nullopt when unset.
    std::optional<std::string> onnx_model_path_variable;
    std::optional<std::string> model_path_variable;
    // The running program's own path; nullopt when it cannot be obtained.
    std::optional<std::string> program_path;
    // The working directory; nullopt when it cannot be obtained.
    std::optional<std::string> working_directory;
};

// Reads the environment, /proc/self/exe and the working directory.
SileroSearchContext current_silero_search_context();

// The first qualifying model path: the two variables, then beside the
// program (D/silero-vad.onnx, then ../Helpers/silero-vad.onnx), then under
// the working directory. Never fails; nullopt when nothing qualifies.
std::optional<std::string> resolve_silero_model_path(const SileroSearchContext& context);

// The search over the real process.
std::optional<std::string> resolve_silero_model_path();

}  // namespace quorvel::stt

/*
 * Looks on disk for the two model files and reports what is missing. runtime_health collects the
 * issues, the selected model before the Silero model, and runtime_issues_error turns the same
 * findings into one error text.
 */
#include "main/commands/runtime_health.h"

#include <sys/stat.h>

namespace quorvel::stt {
namespace {

// Any failure to read the status counts as missing; symbolic links are
// followed and any kind of file is accepted.
bool path_status_readable(const std::string& path) {
    // The system call stops at the first zero byte, so a path of a, zero, b would be looked up as
    // a. Such a path is treated as missing instead.
    if (path.find('\0') != std::string::npos) return false;
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0;
}

}  // namespace

RuntimeHealth runtime_health(const std::optional<TranscriptionConfiguration>& configuration,
                             const std::optional<std::string>& silero_model_path) {
    RuntimeHealth health;
    health.runtimeVersion = "local-stt-server-v2";
    health.backendName = "whisper.cpp embedded + Silero ONNX VAD";
    if (!configuration || configuration->modelPath.empty()) {
        health.issues.push_back("No managed local STT model is selected.");
    } else if (!path_status_readable(configuration->modelPath)) {
        health.issues.push_back("The selected local STT model is missing from disk at `" +
                                configuration->modelPath + "`.");
    }
    if (!silero_model_path) {
        health.issues.push_back("The required Silero ONNX VAD model is missing from disk.");
    } else if (!path_status_readable(*silero_model_path)) {
        health.issues.push_back("The required Silero ONNX VAD model is missing from disk at `" +
                                *silero_model_path + "`.");
    }
    // Availability is derived from the list, so a new issue added above also marks the backend as
    // unavailable.
    health.backendAvailable = health.issues.empty();
    return health;
}

std::optional<std::string> runtime_issues_error(
    const TranscriptionConfiguration& configuration,
    const std::optional<std::string>& silero_model_path) {
    // Looks at the disk again on each call, so the answer reflects the files at that moment.
    const RuntimeHealth health = runtime_health(configuration, silero_model_path);
    if (health.issues.empty()) return std::nullopt;
    std::string message;
    for (size_t i = 0; i < health.issues.size(); ++i) {
        if (i > 0) message += ' ';
        message += health.issues[i];
    }
    return message;
}

}  // namespace quorvel::stt

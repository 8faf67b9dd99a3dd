#include "main/recognition/whisper_context.h"

#include <whisper.h>

#include <cstdio>

namespace quorvel::stt {

namespace {

// Only warnings and errors are worth a line on standard error; the library's
// informational chatter (model dimensions, buffer sizes) is dropped.
void log_to_stderr(ggml_log_level level, const char* text, void* /*user_data*/) {
    if (text == nullptr) return;
    if (level == GGML_LOG_LEVEL_WARN || level == GGML_LOG_LEVEL_ERROR) {
        std::fputs(text, stderr);
        std::fflush(stderr);
    }
}

}  // namespace

void WhisperContextDeleter::operator()(whisper_context* context) const {
    if (context != nullptr) whisper_free(context);
}

void route_whisper_logs_to_stderr() {
    // Also installs the callback for ggml.
    whisper_log_set(log_to_stderr, nullptr);
}

common::Result<WhisperContextPtr> load_whisper_context(const std::string& model_path) {
    if (model_path.find('\0') != std::string::npos) {
        return common::Error("model path contains a null byte");
    }
    route_whisper_logs_to_stderr();
    whisper_context* context =
        whisper_init_from_file_with_params(model_path.c_str(), whisper_context_default_params());
    if (context == nullptr) return common::Error("whisper.cpp returned a null context");
    return WhisperContextPtr(context);
}

}  // namespace quorvel::stt

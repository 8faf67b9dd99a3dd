#pragma once

#include <memory>
#include <string>

#include "quorvel/common/result.h"

struct whisper_context;

namespace quorvel::stt {

struct WhisperContextDeleter {
    void operator()(whisper_context* context) const;
};

// An open whisper.cpp context, released with whisper_free.
using WhisperContextPtr = std::unique_ptr<whisper_context, WhisperContextDeleter>;

// Opens the model file with the library's default context parameters,
// once check_whisper_model_file has found it a whole model; the library
// then reads it through the same descriptor, within the checked size. An
// f32 model is read as its f16 form (F16WeightView), so that it runs.
// Errors: "model path contains a null byte", the operating system's error
// when the file cannot be opened, "not a regular file", the check's
// reason, "whisper.cpp returned a null context", and whatever the library
// throws.
common::Result<WhisperContextPtr> load_whisper_context(const std::string& model_path);

// Sends everything whisper.cpp and ggml log to standard error, whose
// standard output must carry frames only. Called by load_whisper_context;
// safe to call again.
void route_whisper_logs_to_stderr();

}  // namespace quorvel::stt

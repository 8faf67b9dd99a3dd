#pragma once

#include <map>
#include <memory>
#include <string>

#include "main/recognition/rolling_prompt_context.h"
#include "main/recognition/whisper_context.h"
#include "main/voice_activity/silero_vad.h"
#include "quorvel/common/result.h"

namespace quorvel::stt {

// Keyed by the model path text exactly as given, without normalisation.
using WhisperContextCache = std::map<std::string, WhisperContextPtr>;

// The executor's state, owned by the in-process backend and created empty.
// Destroying it releases every context and detector.
struct TranscriptionRuntime {
    RollingPromptContext promptContext;
    WhisperContextCache whisperContexts;
    SpeechDetectorCache vadSessions;
};

// The cached context for `modelPath`, loaded and inserted when missing.
// A load failure is wrapped as "failed to load whisper model at {path}".
common::Result<whisper_context*> whisper_context_for(WhisperContextCache& cache,
                                                     const std::string& model_path);

}  // namespace quorvel::stt

#pragma once

#include <map>
#include <memory>
#include <string>

#include "main/rolling_prompt_context.h"
#include "main/speech_probability_source.h"
#include "main/whisper_context.h"
#include "quorvel/common/result.h"

namespace quorvel::stt {

// Keyed by the model path text exactly as given, without normalisation.
using WhisperContextCache = std::map<std::string, WhisperContextPtr>;
// Loaded Silero detectors (SileroVad in production), keyed the same way.
using SpeechDetectorCache = std::map<std::string, std::unique_ptr<SpeechProbabilitySource>>;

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
                                                     const std::string& modelPath);

// The cached detector for `vadModelPath`, loaded with load_silero_vad and
// inserted when missing. A load failure is wrapped as
// "failed to load Silero ONNX VAD model at {path}".
common::Result<SpeechProbabilitySource*> speech_detector_for(SpeechDetectorCache& cache,
                                                             const std::string& vadModelPath);

}  // namespace quorvel::stt

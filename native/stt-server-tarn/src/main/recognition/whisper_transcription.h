#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "main/protocol/transcription_configuration.h"
#include "main/protocol/transcription_segment.h"
#include "main/recognition/rolling_prompt_context.h"
#include "main/recognition/transcription_runtime.h"
#include "quorvel/common/result.h"

namespace quorvel::stt {

// Recognises a buffer of 16 kHz mono samples: cuts it into speech pieces
// with the Silero detector for vadModelPath, then recognises each piece
// with the context for configuration.modelPath. Models missing from the
// caches are loaded and inserted. Times are absolute: timeOffsetSeconds plus
// the position in the buffer. The whisper context is looked up only when
// there is at least one piece.
common::Result<std::vector<TranscriptionSegment>> transcribe_with_whisper(
    std::span<const float> samples, const TranscriptionConfiguration& configuration,
    bool is_preview, const std::optional<std::string>& vad_model_path,
    WhisperContextCache& whisper_contexts, double time_offset_seconds,
    SpeechDetectorCache& vad_sessions, RollingPromptContext& prompt_context);

}  // namespace quorvel::stt

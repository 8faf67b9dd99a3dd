#pragma once

#include <whisper.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "main/protocol/transcription_configuration.h"
#include "main/protocol/transcription_segment.h"
#include "main/recognition/language_choice.h"
#include "main/recognition/rolling_prompt_context.h"
#include "quorvel/common/result.h"

namespace quorvel::stt {

// The full-transcription parameters: greedy with best_of 5, nothing printed,
// the given language without detection, and the prompt (may be null); every
// other parameter keeps the library's default. The texts must outlive the
// call they serve.
whisper_full_params recognition_whisper_params(const char* language, const char* initial_prompt);

// One recognised stretch as a segment: the text decoded as UTF-8 (invalid
// bytes replaced) and trimmed, a fresh version-4 id, and absolute times from
// the library's hundredths of a second relative to the piece, kept within
// the piece (from `abs_start_seconds`, `piece_seconds` long), the start not
// after the end. None when the text is empty after trimming.
std::optional<TranscriptionSegment> make_transcription_segment(std::string_view raw_text,
                                                               int64_t t0, int64_t t1,
                                                               double abs_start_seconds,
                                                               double piece_seconds,
                                                               bool is_preview);

// Recognises one speech piece starting at `absStartSeconds` on the context's
// default state: language choice, prompt from the base prompt and the
// rolling context, full transcription, segments without prompt echoes. The
// rolling context is checked before and updated after.
common::Result<std::vector<TranscriptionSegment>> recognize_speech_piece(
    whisper_context* context, std::span<const float> piece_samples, double abs_start_seconds,
    const TranscriptionConfiguration& configuration, const LanguageCandidates& candidates,
    bool is_preview, RollingPromptContext& rolling_context);

}  // namespace quorvel::stt

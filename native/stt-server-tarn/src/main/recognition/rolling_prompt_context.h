#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "main/protocol/transcription_segment.h"

namespace quorvel::stt {

// Characters (Unicode scalar values) of recent transcript kept for prompts.
inline constexpr size_t ROLLING_CONTEXT_MAX_CHARS = 160;

// Recent transcript fed back to the recogniser as part of its prompt, so
// that consecutive chunks of speech read as one text.
struct RollingPromptContext {
    std::string text;         // at most ROLLING_CONTEXT_MAX_CHARS characters
    double endSeconds = 0.0;  // absolute end of the audio last recognised with it

    void clear() {
        text.clear();
        endSeconds = 0.0;
    }

    bool operator==(const RollingPromptContext&) const = default;
};

// Clears the context when a piece starting at `absStartSeconds` lies more
// than a second before the end of the audio the context describes.
void drop_stale_rolling_context(RollingPromptContext& context, double abs_start_seconds);

// After a piece of `pieceSampleCount` samples at 16 kHz starting at
// `absStartSeconds` was recognised: moves endSeconds to the piece's end and
// appends the texts of `kept`, keeping the last ROLLING_CONTEXT_MAX_CHARS
// characters. A text the context already ends with empties the context
// instead, so a repeated phrase cannot keep feeding itself to the prompt.
void update_rolling_context(RollingPromptContext& context, double abs_start_seconds,
                            uint64_t piece_sample_count,
                            const std::vector<TranscriptionSegment>& kept);

}  // namespace quorvel::stt

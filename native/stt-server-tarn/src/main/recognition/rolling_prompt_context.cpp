/*
 * Keeps the prompt context in step with the recognised audio: one function drops it when a piece
 * starts too far back, the other extends it after a piece.
 */
#include "main/recognition/rolling_prompt_context.h"

#include "main/audio/sample_rate.h"
#include "quorvel/common/unicode_text.h"

namespace quorvel::stt {

void drop_stale_rolling_context(RollingPromptContext& context, double abs_start_seconds) {
    if (abs_start_seconds + 1.0 < context.endSeconds) context.clear();
}

void update_rolling_context(RollingPromptContext& context, double abs_start_seconds,
                            uint64_t piece_sample_count,
                            const std::vector<TranscriptionSegment>& kept) {
    // The end moves even when the piece yields no text.
    context.endSeconds =
        abs_start_seconds + static_cast<double>(piece_sample_count) / STT_SAMPLE_RATE;

    std::string joined;
    for (const TranscriptionSegment& segment : kept) {
        if (!joined.empty()) joined.push_back(' ');
        joined += segment.text;
    }
    const std::string_view text = common::trim_unicode_whitespace(joined);
    // This return must come before the ends_with test, since every string ends with an empty one
    // and a piece without text would clear the context.
    if (text.empty()) return;

    if (context.text.ends_with(text)) {
        context.text.clear();
        return;
    }
    if (!context.text.empty()) context.text.push_back(' ');
    context.text.append(text);
    context.text = std::string(common::last_scalar_values(context.text, ROLLING_CONTEXT_MAX_CHARS));
}

}  // namespace quorvel::stt

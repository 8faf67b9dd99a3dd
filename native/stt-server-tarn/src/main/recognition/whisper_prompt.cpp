/*
 * Joins the built-in sentence, the configured prompt and the rolling context with single spaces
 * into two texts, one without the context and one with it. Empty parts add no space, and an empty
 * result becomes nullopt.
 */
#include "main/recognition/whisper_prompt.h"

#include <algorithm>

#include "quorvel/common/unicode_text.h"

namespace quorvel::stt {

namespace {

void append_part(std::string& joined, std::string_view part) {
    if (part.empty()) return;
    if (!joined.empty()) joined.push_back(' ');
    joined.append(part);
}

std::optional<std::string> non_empty(std::string text) {
    if (text.empty()) return std::nullopt;
    return text;
}

}  // namespace

WhisperPrompt build_whisper_prompt(const LanguageCandidates& candidates,
                                   std::string_view chosen_language,
                                   const std::optional<std::string>& initial_prompt,
                                   std::string_view context_text) {
    std::string base;
    const bool english_candidate =
        candidates && std::find(candidates->begin(), candidates->end(), "en") != candidates->end();
    if (english_candidate && chosen_language == "ko") append_part(base, BUILTIN_MIXED_PROMPT);
    if (initial_prompt) append_part(base, common::trim_unicode_whitespace(*initial_prompt));

    std::string prompt;
    append_part(prompt, common::trim_unicode_whitespace(base));
    // Unlike the other parts, the context is not trimmed: with an empty base, " earlier words"
    // keeps its leading space.
    append_part(prompt, context_text);
    // The prompt holds its own copy of the base by now, so the base can be moved out.
    return WhisperPrompt{non_empty(std::move(base)), non_empty(std::move(prompt))};
}

}  // namespace quorvel::stt

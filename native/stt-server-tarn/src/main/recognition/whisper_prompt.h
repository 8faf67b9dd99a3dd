#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "main/recognition/language_choice.h"

namespace quorvel::stt {

// Primes the recogniser for meetings held in mixed Korean and English.
inline constexpr std::string_view BUILTIN_MIXED_PROMPT =
    "한국어와 English를 섞어 말하는 회의입니다. 이번 product launch 일정과 API 문서를 review "
    "해주세요.";

struct WhisperPrompt {
    // The built-in sentence and/or the configured initial prompt; what the
    // prompt-echo filter compares segments with.
    std::optional<std::string> base_prompt;
    // The base prompt followed by the rolling context text.
    std::optional<std::string> prompt;
};

// The built-in sentence is used only when the language setting yielded
// candidates including "en" and Korean was chosen.
WhisperPrompt build_whisper_prompt(const LanguageCandidates& candidates,
                                   std::string_view chosen_language,
                                   const std::optional<std::string>& initial_prompt,
                                   std::string_view context_text);

}  // namespace quorvel::stt

#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::stt {

// A segment is compared with the base prompt only when its normalised text
// has more than this many characters.
inline constexpr size_t PROMPT_ECHO_MIN_CHARS = 15;

// Keeps the alphanumeric characters (Alphabetic, or general category Nd, Nl
// or No) and lower-cases the result with the full Unicode mapping.
std::string normalize_for_echo_match(std::string_view text);

// Whether the segment merely repeats a stretch of the base prompt, which
// whisper is prone to emit over silence.
bool is_prompt_echo(std::string_view segment_text, const std::optional<std::string>& base_prompt);

}  // namespace quorvel::stt

/*
 * Decides whether a transcribed segment only repeats part of the base prompt. Both texts are
 * reduced to lower-case letters and digits, so spacing, punctuation and case cannot hide a match,
 * and the segment is then searched for as a substring of the prompt. Text goes from UTF-8 to
 * UTF-16 for ICU's lower-casing and back again.
 */
#include "main/recognition/prompt_echo.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <vector>

#include "quorvel/common/unicode_text.h"

namespace quorvel::stt {

namespace {

// The property covers letters; the categories add digits and signs such as "²", which are not
// alphabetic.
bool is_alphanumeric(UChar32 c) {
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    const int8_t category = u_charType(c);
    return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER ||
           category == U_OTHER_NUMBER;
}

std::string to_utf8(const std::vector<UChar>& units, int32_t length) {
    std::string out;
    // One UTF-16 unit needs at most three UTF-8 bytes, and a surrogate pair needs four for its two
    // units, so this is enough.
    out.reserve(static_cast<size_t>(length) * 3);
    int32_t i = 0;
    while (i < length) {
        UChar32 c = 0;
        U16_NEXT(units.data(), i, length, c);
        char buffer[U8_MAX_LENGTH];
        int32_t written = 0;
        UBool failed = false;
        U8_APPEND(reinterpret_cast<uint8_t*>(buffer), written, U8_MAX_LENGTH, c, failed);
        // An unpaired surrogate has no UTF-8 form and is dropped.
        if (!failed) out.append(buffer, static_cast<size_t>(written));
    }
    return out;
}

}  // namespace

std::string normalize_for_echo_match(std::string_view text) {
    const std::string decoded = common::decode_utf8_lossy(text);
    const auto* data = reinterpret_cast<const uint8_t*>(decoded.data());
    const auto length = static_cast<int32_t>(decoded.size());

    std::vector<UChar> kept;
    kept.reserve(decoded.size());
    int32_t i = 0;
    while (i < length) {
        UChar32 c = 0;
        U8_NEXT(data, i, length, c);
        if (c < 0 || !is_alphanumeric(c)) continue;
        if (U_IS_BMP(c)) {
            kept.push_back(static_cast<UChar>(c));
        } else {
            kept.push_back(U16_LEAD(c));
            kept.push_back(U16_TRAIL(c));
        }
    }
    if (kept.empty()) return {};

    // The root locale gives the language-neutral full mapping (final sigma
    // included); a lower-cased text can grow, so retry once with the size
    // ICU asks for.
    std::vector<UChar> lowered(kept.size() + 16);
    UErrorCode status = U_ZERO_ERROR;
    int32_t lowered_length =
        u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()), kept.data(),
                     static_cast<int32_t>(kept.size()), "", &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        lowered.resize(static_cast<size_t>(lowered_length));
        // ICU calls return at once when the status passed in is already a failure, so it must be
        // reset before the retry.
        status = U_ZERO_ERROR;
        lowered_length = u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()),
                                      kept.data(), static_cast<int32_t>(kept.size()), "", &status);
    }
    // If lower-casing fails, the filtered text is returned with its case unchanged.
    if (U_FAILURE(status)) return to_utf8(kept, static_cast<int32_t>(kept.size()));
    return to_utf8(lowered, lowered_length);
}

bool is_prompt_echo(std::string_view segment_text, const std::optional<std::string>& base_prompt) {
    const std::string normalized = normalize_for_echo_match(segment_text);
    // The length counts characters, not bytes, so Hangul is not favoured. The limit also rules out
    // an empty segment, which find would report as a match in any prompt.
    if (!base_prompt || common::count_scalar_values(normalized) <= PROMPT_ECHO_MIN_CHARS)
        return false;
    return normalize_for_echo_match(*base_prompt).find(normalized) != std::string::npos;
}

}  // namespace quorvel::stt

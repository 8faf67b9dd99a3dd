#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel::common {

// The UTF-8 sequence that starts at `bytes[at]` (at < bytes.size()). An
// ill-formed sequence spans its maximal valid prefix, at least one byte: the
// unit that lossy decoding replaces with one U+FFFD. `truncated` tells that
// the bytes ended inside a prefix that was valid so far.
struct Utf8Sequence {
    size_t length = 1;
    bool valid = true;
    bool truncated = false;
};
Utf8Sequence next_utf8_sequence(std::string_view bytes, size_t at);

// Whether the bytes are well-formed UTF-8 (no surrogates, no overlong
// forms, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Decodes bytes as UTF-8, putting U+FFFD in place of each maximal invalid
// subsequence.
std::string decode_utf8_lossy(std::string_view bytes);

// `text` (valid UTF-8) without leading and trailing characters of the
// Unicode White_Space property.
std::string_view trim_unicode_whitespace(std::string_view text);

// Number of Unicode scalar values in valid UTF-8.
size_t count_scalar_values(std::string_view text);

// The last `count` scalar values of valid UTF-8 (all of it when shorter).
std::string_view last_scalar_values(std::string_view text, size_t count);

}  // namespace quorvel::common

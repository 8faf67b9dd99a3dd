/*
 * Validates, repairs, trims and counts UTF-8 held in string views. Validation and lossy decoding
 * both walk the input with next_utf8_sequence, which tells how many bytes to step over and whether
 * they form a character, so the two agree on what is malformed. Trimming relies on ICU, while the
 * counting functions look only at which bytes are continuations and do not validate.
 */
#include "quorvel/common/unicode_text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace quorvel::common {

namespace {

int32_t length_of(std::string_view text) { return static_cast<int32_t>(text.size()); }

}  // namespace

// `at` must be below bytes.size(), as the lead byte is read unchecked. A bad sequence's length is
// the lead plus the continuations accepted before the failure, so it is at least 1 and a caller
// stepping by it moves on.
Utf8Sequence next_utf8_sequence(std::string_view bytes, size_t at) {
    const auto lead = static_cast<uint8_t>(bytes[at]);
    if (lead < 0x80) return {};
    size_t continuation = 0;
    uint8_t low = 0x80;  // bounds of the second byte
    uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        continuation = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        continuation = 2;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no UTF-16 surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        continuation = 3;
        // F0 80 to F0 8F would encode values below U+10000, which have shorter forms.
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return {1, false, false};
    }
    size_t length = 1;
    for (size_t k = 0; k < continuation; ++k) {
        if (at + length >= bytes.size()) return {length, false, true};
        const auto byte = static_cast<uint8_t>(bytes[at + length]);
        if (byte < low || byte > high) return {length, false, false};
        // Only the second byte has narrowed bounds.
        low = 0x80;
        high = 0xBF;
        ++length;
    }
    return {length, true, false};
}

bool is_valid_utf8(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size();) {
        const Utf8Sequence sequence = next_utf8_sequence(bytes, i);
        if (!sequence.valid) return false;
        i += sequence.length;
    }
    return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        const Utf8Sequence sequence = next_utf8_sequence(bytes, i);
        if (sequence.valid) {
            out.append(bytes.substr(i, sequence.length));
        } else {
            // One U+FFFD replaces the whole rejected run: a final E2 82 gives one, but ED A0 80
            // gives three, as each byte is rejected alone.
            out += "\xEF\xBF\xBD";
        }
        i += sequence.length;
    }
    return out;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
    const auto* data = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = length_of(text);
    int32_t begin = 0;
    while (begin < length) {
        int32_t next = begin;
        UChar32 c = 0;
        U8_NEXT(data, next, length, c);
        // ICU gives a negative c for malformed bytes, so they end the trim and are kept.
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = next;
    }
    int32_t end = length;
    while (end > begin) {
        int32_t previous = end;
        UChar32 c = 0;
        U8_PREV(data, begin, previous, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = previous;
    }
    return text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

size_t count_scalar_values(std::string_view text) {
    size_t count = 0;
    for (char byte : text) {
        // Every scalar value has exactly one byte that is not a continuation.
        if ((static_cast<unsigned char>(byte) & 0xC0) != 0x80) ++count;
    }
    return count;
}

std::string_view last_scalar_values(std::string_view text, size_t count) {
    if (count == 0) return text.substr(text.size());
    size_t seen = 0;
    for (size_t i = text.size(); i > 0; --i) {
        // Going backwards, a character is complete at its lead byte: with C3 A9 last and a count
        // of 1, A9 is passed over and the cut falls at C3.
        if ((static_cast<unsigned char>(text[i - 1]) & 0xC0) != 0x80 && ++seen == count) {
            return text.substr(i - 1);
        }
    }
    return text;
}

}  // namespace quorvel::common

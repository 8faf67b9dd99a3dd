/*
 * Turns date-time text into a UTC second by reading it once from left to right. Small readers
 * share one position and move it past what they accept; the first mismatch ends the parse with no
 * value. Calendar and clock ranges are checked after the whole text has matched, and then the
 * offset is taken off the local time.
 */
#include "lib/meeting/rfc3339_date_time.h"

#include <cstddef>

namespace quorvel::host {

namespace {

// Reads exactly `count` ASCII digits at `pos`, moving past them.
std::optional<int> read_digits(std::string_view text, size_t& pos, size_t count) {
    // pos never exceeds the size, so this unsigned subtraction cannot wrap.
    if (text.size() - pos < count) return std::nullopt;
    int value = 0;
    for (size_t i = 0; i < count; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9') return std::nullopt;
        // Callers ask for at most four digits, so the value stays within 9999.
        value = value * 10 + (c - '0');
    }
    pos += count;
    return value;
}

// Leaves pos alone on a mismatch, which lets callers try one alternative after another at the same
// place.
bool read_char(std::string_view text, size_t& pos, char expected) {
    if (pos >= text.size() || text[pos] != expected) return false;
    ++pos;
    return true;
}

constexpr std::string_view MINUS_SIGN = "\xE2\x88\x92";  // U+2212

}  // namespace

std::optional<Rfc3339Instant> parse_rfc3339_date_time(std::string_view text) {
    using namespace std::chrono;
    size_t pos = 0;
    const auto y = read_digits(text, pos, 4);
    if (!y || !read_char(text, pos, '-')) return std::nullopt;
    const auto mo = read_digits(text, pos, 2);
    if (!mo || !read_char(text, pos, '-')) return std::nullopt;
    const auto d = read_digits(text, pos, 2);
    if (!d || pos >= text.size()) return std::nullopt;
    const char separator = text[pos++];
    if (separator != 'T' && separator != 't' && separator != ' ') return std::nullopt;
    const auto h = read_digits(text, pos, 2);
    if (!h || !read_char(text, pos, ':')) return std::nullopt;
    const auto mi = read_digits(text, pos, 2);
    if (!mi || !read_char(text, pos, ':')) return std::nullopt;
    const auto s = read_digits(text, pos, 2);
    if (!s) return std::nullopt;
    if (read_char(text, pos, '.')) {
        // Digits past the ninth are accepted and, like the rest of the
        // fraction, do not change the whole second.
        const size_t start = pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
        // A dot needs a digit after it: "12:00:00." is refused.
        if (pos == start) return std::nullopt;
    }

    int offset_minutes = 0;
    const bool utc = read_char(text, pos, 'Z') || read_char(text, pos, 'z');
    if (!utc) {
        int sign;
        if (read_char(text, pos, '+')) {
            sign = 1;
        } else if (read_char(text, pos, '-')) {
            sign = -1;
        } else if (text.substr(pos, MINUS_SIGN.size()) == MINUS_SIGN) {
            pos += MINUS_SIGN.size();
            sign = -1;
        } else {
            return std::nullopt;
        }
        const auto oh = read_digits(text, pos, 2);
        if (!oh || !read_char(text, pos, ':')) return std::nullopt;
        const auto om = read_digits(text, pos, 2);
        if (!om || *oh > 23 || *om > 59) return std::nullopt;
        // The sign covers hours and minutes together: -03:30 gives -(3 * 60 + 30) = -210.
        offset_minutes = sign * (*oh * 60 + *om);
    }
    if (pos != text.size()) return std::nullopt;

    const year_month_day date{year{*y}, month{static_cast<unsigned>(*mo)},
                              day{static_cast<unsigned>(*d)}};
    // date.ok() knows month lengths and leap years, so 2023-02-29 fails here although its digits
    // were read.
    if (!date.ok() || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
    const bool leap = *s == 60;
    const sys_seconds local = sys_days{date} + hours{*h} + minutes{*mi} + seconds{leap ? 59 : *s};
    // Local time is ahead of UTC by the offset, hence the subtraction: 09:08:09+02:00 becomes
    // 07:08:09.
    return Rfc3339Instant{local - minutes{offset_minutes}, leap};
}

}  // namespace quorvel::host

#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace quorvel::host {

// An RFC 3339 date-time reduced to its UTC second. A leap second (second
// 60) is kept as the second before it plus the flag, since the calendar
// clock has no place for it.
struct Rfc3339Instant {
    std::chrono::sys_seconds utc_second;
    bool leap_second = false;
};

// Accepts YYYY-MM-DD, "T", "t" or a space, HH:MM:SS (second up to 60), an
// optional "." with one or more digits, and "Z", "z" or a signed HH:MM
// offset ("+", "-" or U+2212) under 24 hours, with nothing after it.
std::optional<Rfc3339Instant> parse_rfc3339_date_time(std::string_view text);

}  // namespace quorvel::host

#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace quorvel::common {

// Whole seconds since 1970-01-01 UTC; 0 when the clock is before 1970.
uint64_t unix_seconds(std::chrono::system_clock::time_point time);
uint64_t unix_seconds_now();

// RFC 3339 in UTC with exactly three fraction digits and "Z"
// (2024-05-06T07:52:13.084Z); the fraction is truncated, not rounded.
std::string format_rfc3339_utc_millis(std::chrono::system_clock::time_point time);

}  // namespace quorvel::common

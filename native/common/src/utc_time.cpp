/*
 * Turns system clock times into whole Unix seconds and into RFC 3339 text in UTC with
 * milliseconds.
 */
#include "quorvel/common/utc_time.h"

#include <cstdio>

namespace quorvel::common {

uint64_t unix_seconds(std::chrono::system_clock::time_point time) {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
    // A negative count would wrap to a huge unsigned value, so it becomes 0.
    return seconds < 0 ? 0 : static_cast<uint64_t>(seconds);
}

uint64_t unix_seconds_now() { return unix_seconds(std::chrono::system_clock::now()); }

std::string format_rfc3339_utc_millis(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    // floor rounds towards the past where duration_cast rounds towards zero: 1 ms before 1970
    // falls on 1969-12-31 and leaves 23:59:59.999 instead of a negative time of day.
    const auto millis = floor<milliseconds>(time);
    const auto day = floor<days>(millis);
    const year_month_day date{day};
    const hh_mm_ss clock{millis - day};
    char text[40];
    std::snprintf(
        text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
        static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
        static_cast<int>(clock.seconds().count()), static_cast<int>(clock.subseconds().count()));
    return text;
}

}  // namespace quorvel::common

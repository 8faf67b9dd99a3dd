/*
 * Turns a meeting's start time and title into one folder name. The stamp is computed first,
 * because its length decides how many bytes of the slug can stay. Its source is chosen in order: a
 * parsed instant, then the text's own characters by position, then the caller's clock value. The
 * functions share no state and create no folder.
 */
#include "lib/meeting/meeting_folder_name.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "lib/meeting/rfc3339_date_time.h"

namespace quorvel::host {

namespace {

std::string format_stamp(const Rfc3339Instant& instant) {
    using namespace std::chrono;
    // Rounding down to whole days keeps the remainder at zero or above, so an instant before 1970
    // still gets a valid time of day.
    const auto day = floor<days>(instant.utc_second);
    const year_month_day date{day};
    const hh_mm_ss clock{instant.utc_second - day};
    const int year_number = static_cast<int>(date.year());
    char text[48];
    // The sign is written apart so that the padding applies to the year's digits alone: year -5
    // gives "-0005", where a plain %04d would give "-005".
    std::snprintf(text, sizeof text, "%s%04d-%02u-%02u-%02d%02d%02d", year_number < 0 ? "-" : "",
                  std::abs(year_number), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
                  static_cast<int>(clock.minutes().count()),
                  instant.leap_second ? 60 : static_cast<int>(clock.seconds().count()));
    return text;
}

bool is_ascii(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

bool is_ascii_alphanumeric(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string meeting_folder_stamp(std::string_view started_at, uint64_t now_unix_seconds) {
    if (const auto instant = parse_rfc3339_date_time(started_at)) return format_stamp(*instant);
    // 19 bytes is the length of "2024-05-06 07:08:09", so the last read, bytes 17 and 18, stays in
    // range. With ASCII only, no cut can split a character.
    if (is_ascii(started_at) && started_at.size() >= 19) {
        std::string stamp(started_at.substr(0, 10));
        stamp += '-';
        stamp += started_at.substr(11, 2);
        stamp += started_at.substr(14, 2);
        stamp += started_at.substr(17, 2);
        // The stamp is taken from the application's text: it must not add a
        // path component or end the name early.
        for (char& c : stamp) {
            if (c == '/' || c == '\0') c = '-';
        }
        return stamp;
    }
    return std::to_string(now_unix_seconds);
}

std::string meeting_title_slug(std::string_view title) {
    std::string slug;
    bool pending_dash = false;
    for (const char c : title) {
        if (!is_ascii_alphanumeric(c)) {
            // A run of other bytes only marks a dash as owed, and the next letter or digit writes
            // it. That is why "  Hello, World!  " gives "hello-world" with no dash at either end.
            pending_dash = !slug.empty();
            continue;
        }
        if (pending_dash) slug += '-';
        pending_dash = false;
        slug += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return slug.empty() ? "meeting" : slug;
}

std::string meeting_folder_name(std::string_view title, std::string_view started_at,
                                uint64_t now_unix_seconds) {
    const std::string stamp = meeting_folder_stamp(started_at, now_unix_seconds);
    std::string slug = meeting_title_slug(title);
    // The slug is ASCII, so any byte is a character boundary. A stamp of
    // Unix seconds is at most 20 digits: the slug always keeps room.
    const size_t room = MAX_FOLDER_NAME_BYTES - FOLDER_SUFFIX_ROOM_BYTES - stamp.size() - 1;
    // A stamp of 17 bytes leaves 255 - 21 - 17 - 1 = 216 bytes for the slug.
    if (slug.size() > room) {
        slug.resize(room);
        while (!slug.empty() && slug.back() == '-') slug.pop_back();
        if (slug.empty()) slug = "meeting";
    }
    return stamp + "-" + slug;
}

}  // namespace quorvel::host

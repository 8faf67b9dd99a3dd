#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::host {

// The date part of a meeting folder's name: startedAt as an RFC 3339
// instant in UTC ("2024-05-06-070809"); else, for ASCII text of at least 19
// bytes, its digits taken by position without time-zone conversion (a "/"
// or NUL among them becomes "-"); else `now_unix_seconds` in decimal.
std::string meeting_folder_stamp(std::string_view started_at, uint64_t now_unix_seconds);

// The title lowered to ASCII letters and digits, every run of other
// characters one "-", none at either end; "meeting" when nothing is left.
std::string meeting_title_slug(std::string_view title);

// The longest name a folder may have on the file systems meetings live on.
inline constexpr size_t MAX_FOLDER_NAME_BYTES = 255;
// Room kept for the "-N" that tells apart meetings of one title and second:
// a dash and the 20 digits of the largest N.
inline constexpr size_t FOLDER_SUFFIX_ROOM_BYTES = 21;

// "{stamp}-{slug}", with the slug cut (and a dash left at its end dropped)
// so that the name and any "-N" suffix fit in MAX_FOLDER_NAME_BYTES.
std::string meeting_folder_name(std::string_view title, std::string_view started_at,
                                uint64_t now_unix_seconds);

}  // namespace quorvel::host

/*
 * Checks the stamp, the slug and the joined name by comparing them with exact strings. The tables
 * go through the sources of a stamp and the ways a title is reduced. The last test works at the
 * length limit, where one byte more would break the promise that a suffix still fits. Nothing here
 * touches the disk or the real clock.
 */
#include "lib/meeting/meeting_folder_name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::host {
namespace {

// Fixed clock value, so a case that falls through to Unix seconds has a known result.
constexpr uint64_t NOW = 1700000000;

TEST(MeetingFolderName, StampFromStartedAt) {
    struct Case {
        const char* started_at;
        const char* stamp;
    };
    // The path-like case shows the reading by position: bytes 0-9 are "../../../.", then come
    // "/.", "/t" and "p/" from 11, 14 and 17, and each slash turns into a dash. The literal with
    // the Unicode minus is split because "\x92" would otherwise take the following "01" into its
    // hex escape.
    const Case cases[] = {
        // RFC 3339, converted to UTC.
        {"2024-05-06T09:08:09+02:00", "2024-05-06-070809"},
        {"2024-05-06t07:08:09.123456789123z", "2024-05-06-070809"},
        {"2024-05-06 07:08:09-00:30", "2024-05-06-073809"},
        {"2024-05-06T00:30:00\xE2\x88\x92"
         "01:00",
         "2024-05-06-013000"},
        {"2024-01-01T00:30:00+01:00", "2023-12-31-233000"},
        {"2024-02-29T12:00:00+23:59", "2024-02-28-120100"},
        {"2016-12-31T23:59:60Z", "2016-12-31-235960"},
        // Not RFC 3339: the digits by position, no conversion.
        {"2024-05-06 07:08:09", "2024-05-06-070809"},
        {"2024-05-06T07:08:09+24:00", "2024-05-06-070809"},
        {"2024-05-06T07:08:09+01:60", "2024-05-06-070809"},
        {"2024-05-06T07:08:09.+01:00", "2024-05-06-070809"},
        {"2024-05-06T07:08:09+01:00 ", "2024-05-06-070809"},
        {"2024-05-06T07:08:61+01:00", "2024-05-06-070861"},
        {"2023-02-29T07:08:09+01:00", "2023-02-29-070809"},
        {"2024-05-06T24:08:09Z", "2024-05-06-240809"},
        {"2024/05/06 07:08:09", "2024-05-06-070809"},
        {"../../../../../tmp/x/y", "..-..-..-.--.-tp-"},
        // Neither: the current Unix seconds.
        {"2024-05-06 07:08", "1700000000"},
        {"2024-05-06T07:08:09\xC3\x84", "1700000000"},
        {"", "1700000000"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(meeting_folder_stamp(c.started_at, NOW), c.stamp) << c.started_at;
    }
    using namespace std::string_literals;
    // The s suffix keeps the NUL inside the string, and the split stops "\0" from reading "06" as
    // part of an octal escape. The NUL is byte 7, where a dash belongs, and the text after byte 18
    // is ignored.
    EXPECT_EQ(meeting_folder_stamp("2024-05\0"
                                   "06 07:08:09 abc"s,
                                   NOW),
              "2024-05-06-070809");
}

TEST(MeetingFolderName, SlugFromTitle) {
    struct Case {
        const char* title;
        const char* slug;
    };
    // Each byte of a non-ASCII character counts as a separator, so the two bytes of the accented
    // letter and the space after it give a single dash in "caf-au-lait".
    const Case cases[] = {
        {"Weekly Sync: Q3/Q4", "weekly-sync-q3-q4"},
        {"  Hello, World!  ", "hello-world"},
        {"\xC3\x84rger 2", "rger-2"},
        {"Caf\xC3\xA9 au lait", "caf-au-lait"},
        {"\xE6\x97\xA5\xE6\x9C\xAC", "meeting"},
        {"?!/", "meeting"},
        {"", "meeting"},
        {"ABC123", "abc123"},
    };
    for (const Case& c : cases) EXPECT_EQ(meeting_title_slug(c.title), c.slug) << c.title;

    EXPECT_EQ(meeting_folder_name("Weekly Sync: Q3/Q4", "2024-05-06T09:08:09+02:00", NOW),
              "2024-05-06-070809-weekly-sync-q3-q4");
}

TEST(MeetingFolderName, LongTitlesAreCutToLeaveRoomForTheSuffix) {
    const std::string stamp = "2024-05-06-070809-";
    // The stamp here already holds its joining dash, 18 bytes in all, so no further 1 is
    // subtracted: 255 - 21 - 18 = 216.
    const size_t room = MAX_FOLDER_NAME_BYTES - FOLDER_SUFFIX_ROOM_BYTES - stamp.size();
    const auto name_of = [](const std::string& title) {
        return meeting_folder_name(title, "2024-05-06T07:08:09Z", NOW);
    };
    EXPECT_EQ(name_of(std::string(room, 'a')), stamp + std::string(room, 'a'));
    EXPECT_EQ(name_of(std::string(400, 'B')), stamp + std::string(room, 'b'));
    // A dash left at the cut is dropped.
    std::string dashed(room - 1, 'c');
    // The slug becomes 215 letters, a dash and "d", 217 bytes. Cutting it to 216 leaves the dash
    // last.
    dashed += " d";
    EXPECT_EQ(name_of(dashed), stamp + std::string(room - 1, 'c'));
    // With the longest stamp, Unix seconds, the name and the largest "-N"
    // still fit.
    const std::string longest = meeting_folder_name(std::string(300, 'z'), "", UINT64_MAX);
    // The 20-digit stamp leaves 213 bytes of slug, so the name is 20 + 1 + 213 = 234 bytes, and 21
    // more make 255.
    EXPECT_EQ(longest.size() + FOLDER_SUFFIX_ROOM_BYTES, MAX_FOLDER_NAME_BYTES);
    EXPECT_EQ(std::string("-18446744073709551615").size(), FOLDER_SUFFIX_ROOM_BYTES);
}

}  // namespace
}  // namespace quorvel::host

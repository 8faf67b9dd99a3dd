/*
 * Checks the RFC 3339 text and the Unix seconds for times on both sides of 1970.
 */
#include "quorvel/common/utc_time.h"

#include <gtest/gtest.h>

namespace quorvel::common {
namespace {

using namespace std::chrono;

TEST(UtcTime, Rfc3339MillisAndUnixSeconds) {
    const sys_time<milliseconds> time =
        sys_days{year{2024} / 5 / 6} + hours{7} + minutes{52} + seconds{13} + milliseconds{84};
    // The extra 999 microseconds must be cut off, not round 084 up to 085.
    EXPECT_EQ(format_rfc3339_utc_millis(time + microseconds{999}), "2024-05-06T07:52:13.084Z");
    EXPECT_EQ(format_rfc3339_utc_millis(system_clock::time_point{}), "1970-01-01T00:00:00.000Z");
    // Before 1970 the fraction still counts forward from the whole second.
    EXPECT_EQ(format_rfc3339_utc_millis(system_clock::time_point{} - milliseconds{1}),
              "1969-12-31T23:59:59.999Z");

    EXPECT_EQ(unix_seconds(time), 1714981933u);
    // Five seconds before the epoch has no unsigned form and comes out as 0.
    EXPECT_EQ(unix_seconds(system_clock::time_point{} - seconds{5}), 0u);
}

}  // namespace
}  // namespace quorvel::common

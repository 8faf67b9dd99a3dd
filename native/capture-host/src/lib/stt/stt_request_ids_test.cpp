/*
 * Compares each id with its full literal text at a fixed time, then checks that an id made without
 * a time uses the current clock.
 */
#include "lib/stt/stt_request_ids.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace quorvel::host {
namespace {

TEST(SttRequestIds, FormatsFillSourceIndexAndSecondsInOrder) {
    const uint64_t secs = 1700000000;
    // Index 0 and index 7 both appear, so a chunk's number is shown to be written even when it is
    // 0.
    const std::vector<std::pair<std::string, std::string>> cases{
        {shutdown_request_id(secs), "native-host-shutdown-1700000000"},
        {live_start_request_id("system", secs), "native-host-system-live-start-1700000000"},
        {live_session_id("system", secs), "native-host-system-live-1700000000"},
        {live_chunk_request_id("microphone", 7, secs),
         "native-host-microphone-live-chunk-7-1700000000"},
        {live_finish_request_id("microphone", secs),
         "native-host-microphone-live-finish-1700000000"},
        {live_cancel_request_id("system", secs), "native-host-system-live-cancel-1700000000"},
        {saved_track_start_request_id("microphone", secs),
         "native-host-microphone-start-1700000000"},
        {saved_track_session_id("system", secs), "native-host-system-session-1700000000"},
        {saved_track_chunk_request_id("system", 0, secs), "native-host-system-chunk-0-1700000000"},
        {saved_track_finish_request_id("system", secs), "native-host-system-finish-1700000000"},
        {saved_track_cancel_request_id("microphone", secs),
         "native-host-microphone-cancel-1700000000"},
    };
    for (const auto& [id, expected] : cases) EXPECT_EQ(id, expected);

    // Without a time given, each id reads the clock.
    const uint64_t before = common::unix_seconds_now();
    const std::string id = shutdown_request_id();
    // Cuts off the fixed prefix, leaving the digits of the seconds.
    const uint64_t stamped = std::stoull(id.substr(std::string("native-host-shutdown-").size()));
    // The clock is read before and after the id is made, so the check holds even if the second
    // changes in between.
    EXPECT_GE(stamped, before);
    EXPECT_LE(stamped, common::unix_seconds_now());
}

}  // namespace
}  // namespace quorvel::host

#pragma once

// Helpers of the final-transcript tests: the progress events a run wrote,
// a stand-in server, and the host's standard error kept in a file.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/protocol/native_host_event.h"
#include "lib/protocol/transcript_segment.h"
#include "lib/stt/stt_test_support.h"
#include "quorvel/common/json_value.h"
#include "quorvel/common/testing/scratch_directory.h"

namespace quorvel::host::testing_support {

// The "transcriptionProgress" events among the output lines, in order.
inline std::vector<TranscriptionProgress> progress_events(const std::string& output) {
    std::vector<TranscriptionProgress> events;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        auto value = common::parse_json_value(line);
        EXPECT_TRUE(value.ok()) << line;
        if (!value.ok()) continue;
        const common::JsonValue* event = value->find("event");
        if (event == nullptr) continue;
        const common::JsonValue* progress = event->find("transcriptionProgress");
        if (progress == nullptr) continue;
        events.push_back({progress->find("processedSeconds")->as_f64(),
                          progress->find("totalSeconds")->as_f64(),
                          progress->find("percentage")->as_f64()});
    }
    return events;
}

inline std::vector<std::string> segment_ids(const std::vector<TranscriptSegment>& segments) {
    std::vector<std::string> ids;
    for (const TranscriptSegment& segment : segments) ids.push_back(segment.id);
    return ids;
}

// A stand-in server script: logs "started" when it starts and "{command}"
// for every request into `log`, answers every request with success, the
// finalize with `finish_segments` (a JSON array; none when empty) after
// working, busy on the processor, for `finish_delay` seconds (none when
// empty), or never: idle when it is "never", busy when it is "busy", and
// refuses the request whose command is `refused_command`.
inline fs::path write_scripted_server(const common::testing_support::ScratchDirectory& dir,
                                      const std::string& name, const fs::path& log,
                                      const std::string& finish_segments,
                                      const std::string& refused_command = "",
                                      const std::string& finish_delay = "") {
    const std::string finish_body = finish_segments.empty()
                                        ? R"("success":true)"
                                        : R"("success":true,"segments":)" + finish_segments;
    // Spins until the given millisecond of the clock.
    const std::string busy_until =
        "while [ $(( $(date +%s%N) / 1000000 )) -lt $until ]; do :; done; ";
    const std::string finish_wait =
        finish_delay.empty()      ? ""
        : finish_delay == "never" ? "exec sleep 1000; "
        : finish_delay == "busy"
            ? "while :; do :; done; "
            : "until=$(( $(date +%s%N) / 1000000 + " + finish_delay + " * 1000 )); " + busy_until;
    return dir.write_script(
        name,
        "echo started >> '" + log.string() + "'\n" +
            for_each_request((dir.path() / (name + ".request")).string(),
                             "  echo \"$command\" >> '" + log.string() +
                                 "'\n"
                                 "  case \"$command\" in\n"
                                 "    '" +
                                 refused_command +
                                 "') body='\"success\":false,\"error\":{\"code\":\"runtime_error\","
                                 "\"message\":\"refused\"}' ;;\n"
                                 "    finalize_session) " +
                                 finish_wait + "body='" + finish_body +
                                 "' ;;\n"
                                 "    *) body='\"success\":true' ;;\n" +
                                 testing_support::REPLY_WITH_BODY_THEN_END_AT_SHUTDOWN));
}

}  // namespace quorvel::host::testing_support

#pragma once

#include <optional>

#include "lib/audio/stderr_line_writer.h"
#include "lib/protocol/host_output.h"
#include "lib/protocol/native_host_request.h"
#include "lib/session/active_session.h"
#include "quorvel/common/result.h"

namespace quorvel::host {

inline constexpr const char* NO_ACTIVE_SESSION_TEXT = "There is no active recording session.";

// stopSession, and shutdown with a recording: takes the session out of the
// slot for good, stops both recorders, finishes the tracks, hands out the
// rest of the live transcript, removes the loudspeaker echo, mixes and
// exports the recording, completes both transcripts and writes the
// meeting's files, reporting each step as an event, then answers. Without a
// session it answers "There is no active recording session." itself. Once
// both tracks are finished, a failed mix, export, transcript or file still
// lets the meeting's files be written with what the other steps gave, the
// metadata saying that the stop failed; no event follows the first such
// failure, which is then returned. On failure the remains of the session
// are released and nothing has been written for the response.
common::Status stop_and_finalize_session(std::optional<ActiveSession>& slot,
                                         const NativeHostRequest& request, HostOutput& output,
                                         const StderrLineWriter& host_stderr);

}  // namespace quorvel::host

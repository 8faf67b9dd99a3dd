#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/audio/stderr_line_writer.h"
#include "lib/live/live_transcriber.h"
#include "lib/protocol/host_output.h"
#include "lib/protocol/transcript_segment.h"
#include "lib/session/active_session.h"
#include "quorvel/common/result.h"

namespace quorvel::host {

// One source's complete transcript at stop: the live transcriber's result
// when it has one (joined here), else the saved track transcribed from the
// start by a fresh server. The fallback is announced on `host_stderr`, and
// the fresh server's own standard error goes there too.
common::Result<std::vector<TranscriptSegment>> finish_source_transcript(
    const ActiveSession& session, std::optional<LiveTranscriberHandle> live_transcriber,
    std::string_view source, const std::string& track_path, HostOutput& output,
    const StderrLineWriter& host_stderr);

// The session's microphone track, just replaced by its echo-free version,
// transcribed by a fresh server.
common::Result<std::vector<TranscriptSegment>> transcribe_echo_free_microphone(
    const ActiveSession& session, HostOutput& output, const StderrLineWriter& host_stderr);

}  // namespace quorvel::host

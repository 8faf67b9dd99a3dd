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

// One source's transcript at stop.
struct SourceTranscript {
    // The whole transcript; with a failure, what the live run had recognised
    // of the source (none without a live run).
    std::vector<TranscriptSegment> segments;
    // Set when neither the live run nor the saved track gave the whole
    // transcript: the saved-track run's error.
    std::optional<common::Error> failure;
};

// One source's complete transcript at stop: the live transcriber's result
// when it has one (joined here), else the saved track transcribed from the
// start by a fresh server. A live run that failed, or that missed blocks
// its queue could not take, is replaced by the saved track's; when that
// fails too, the live run's segments are kept with the failure. The
// fallback is announced on `host_stderr`, and the fresh server's own
// standard error goes there too.
SourceTranscript finish_source_transcript(const ActiveSession& session,
                                          std::optional<LiveTranscriberHandle> live_transcriber,
                                          std::string_view source, const std::string& track_path,
                                          HostOutput& output, const StderrLineWriter& host_stderr);

// The session's microphone track, just replaced by its echo-free version,
// transcribed by a fresh server.
common::Result<std::vector<TranscriptSegment>> transcribe_echo_free_microphone(
    const ActiveSession& session, HostOutput& output, const StderrLineWriter& host_stderr);

}  // namespace quorvel::host

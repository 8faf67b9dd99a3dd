#pragma once

#include <chrono>
#include <string>

#include "lib/audio/stderr_line_writer.h"
#include "lib/session/active_session.h"

namespace quorvel::host {

// Where the echo tool writes its output: the microphone track's path with
// its extension replaced by "echo-free.wav".
std::string echo_free_track_path(const std::string& microphone_track_path);

// Where the echo tool writes its output until it is complete: the output's
// path with its extension replaced by "writing".
std::string echo_tool_temporary_path(const std::string& output_path);

// Runs the server program once in its echo mode over the session's
// microphone track, with the system track as reference, within the time
// limit for the longer track; one still running then is killed and counts
// as failed. True when the echo-free output has replaced the microphone
// track; every failure leaves the recorded track as it was and is only
// logged on `host_stderr`.
bool remove_speaker_echo(const ActiveSession& session, const StderrLineWriter& host_stderr);

// The tool's time limit: that of an audio tool over the longer track.
std::chrono::milliseconds speaker_echo_time_limit(const ActiveSession& session);

// The same as remove_speaker_echo within `tool_time_limit`.
bool remove_speaker_echo(const ActiveSession& session, const StderrLineWriter& host_stderr,
                         std::chrono::milliseconds tool_time_limit);

}  // namespace quorvel::host

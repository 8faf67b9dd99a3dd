#pragma once

#include <chrono>

namespace quorvel::host {

// The one-shot tools run over a recording (afconvert, the server's echo
// mode) work at least fifty times faster than real time, so a minute plus
// the audio's own duration leaves any of them ample room, and still ends
// the wait on one that hangs.
inline constexpr double AUDIO_TOOL_BASE_LIMIT_SECONDS = 60.0;

// The time limit of a tool run over `audio_seconds` of audio: the base plus
// that duration, where NaN or a negative duration counts as 0.
std::chrono::milliseconds audio_tool_time_limit(double audio_seconds);

}  // namespace quorvel::host

#include "lib/audio/audio_tool_limit.h"

#include <algorithm>
#include <cmath>

namespace quorvel::host {

namespace {

// Far beyond any recording, and small enough that the deadline a limit
// gives stays inside the clock's range.
constexpr double LONGEST_AUDIO_SECONDS = 1e9;

}  // namespace

std::chrono::milliseconds audio_tool_time_limit(double audio_seconds) {
    const double audio = audio_seconds > 0.0 ? std::min(audio_seconds, LONGEST_AUDIO_SECONDS) : 0.0;
    const double seconds = AUDIO_TOOL_BASE_LIMIT_SECONDS + audio;
    return std::chrono::milliseconds(static_cast<int64_t>(std::ceil(seconds * 1000.0)));
}

}  // namespace quorvel::host

#include "lib/audio/audio_tool_limit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorvel::host {
namespace {

using std::chrono::milliseconds;

TEST(AudioToolTimeLimit, IsAMinutePlusTheAudioRoundedUpToAMillisecond) {
    const double infinity = std::numeric_limits<double>::infinity();
    const struct {
        double audio_seconds;
        milliseconds limit;
    } cases[] = {
        {0.0, milliseconds(60'000)},
        {5.0, milliseconds(65'000)},
        {3600.25, milliseconds(3'660'250)},
        {0.0004, milliseconds(60'001)},
        // Durations that cannot be counted add nothing.
        {-3.0, milliseconds(60'000)},
        {std::nan(""), milliseconds(60'000)},
        // A header claiming absurd lengths still gives a usable deadline.
        {infinity, milliseconds(1'000'000'060'000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.audio_seconds);
        EXPECT_EQ(audio_tool_time_limit(c.audio_seconds), c.limit);
    }
}

}  // namespace
}  // namespace quorvel::host

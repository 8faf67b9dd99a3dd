/*
 * Checks the two steps of the reply wait separately, each with a table of cases: how much audio a
 * request stands for, and how that audio lengthens the limit.
 */
#include "lib/stt/stt_reply_wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::host {
namespace {

using std::chrono::seconds;

// Zero samples leaves pcmSamples unset rather than empty, and without a rate sampleRate is unset
// too.
LocalSTTRequest request(std::string command, size_t samples = 0,
                        std::optional<double> rate = std::nullopt) {
    LocalSTTRequest out;
    out.command = std::move(command);
    if (samples > 0) out.pcmSamples = std::vector<float>(samples, 0.0f);
    out.sampleRate = rate;
    return out;
}

TEST(SttReplyWait, AudioIsThePushsOwnOrTheWholeSessionsForAFinalize) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        LocalSTTRequest request;
        double expected;
    };
    // The session total passed in is 66.0 for each case, so only the finalize may return it. A
    // push uses its own count, 24000 / 48000 = 0.5, and gives 0 when its rate is missing, zero,
    // negative or NaN.
    const std::vector<Case> cases{
        {request("push_audio_chunk", 24000, 48000.0), 0.5},
        {request("push_audio_chunk", 240000, 48000.0), 5.0},
        {request("push_audio_chunk", 100, 0.0), 0.0},
        {request("push_audio_chunk", 100, -48000.0), 0.0},
        {request("push_audio_chunk", 100, nan), 0.0},
        {request("push_audio_chunk", 100), 0.0},
        {request("finalize_session"), 66.0},
        {request("start_session"), 0.0},
        {request("cancel_session"), 0.0},
        {request("shutdown"), 0.0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(stt_request_audio_seconds(c.request, 66.0), c.expected) << c.request.command;
    }
}

TEST(SttReplyWait, TheLimitPlusTenSecondsPerSecondOfAudioRoundedUpAndCapped) {
    const seconds week(STT_REPLY_AUDIO_WAIT_MAX_SECONDS);
    struct Case {
        seconds limit;
        double audio;
        seconds expected;
    };
    // 66 seconds of audio add 660 to the limit of 600. Fractions round up after the
    // multiplication: 0.0208 gives 0.208 and so one second. Negative and NaN audio add nothing,
    // while 1e30 and infinity stop at the week.
    const std::vector<Case> cases{
        {seconds(600), 0.0, seconds(600)},
        {seconds(600), 66.0, seconds(1260)},
        {seconds(1), 0.1, seconds(2)},
        {seconds(1), 0.0208, seconds(2)},
        {seconds(1), 7200.0, seconds(72001)},
        {seconds(1), std::numeric_limits<double>::quiet_NaN(), seconds(1)},
        {seconds(1), -3.0, seconds(1)},
        {seconds(1), 1e30, seconds(1) + week},
        {seconds(1), std::numeric_limits<double>::infinity(), seconds(1) + week},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(stt_reply_wait(c.limit, c.audio), c.expected) << c.audio;
    }
}

}  // namespace
}  // namespace quorvel::host

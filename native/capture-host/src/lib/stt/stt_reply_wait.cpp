/*
 * Works out how long to wait for a reply: the first function gives the seconds of audio behind a
 * request, and the second turns such a figure into extra whole seconds on top of the silence
 * limit.
 */
#include "lib/stt/stt_reply_wait.h"

#include <cmath>

namespace quorvel::host {

double stt_request_audio_seconds(const LocalSTTRequest& request, double session_audio_seconds) {
    if (request.command == "finalize_session") return session_audio_seconds;
    if (request.command != "push_audio_chunk" || !request.pcmSamples || !request.sampleRate) {
        return 0.0;
    }
    const double rate = *request.sampleRate;
    // Written as a negation so that a NaN rate is caught along with zero and negative ones.
    if (!(rate > 0.0)) return 0.0;
    return static_cast<double>(request.pcmSamples->size()) / rate;
}

std::chrono::seconds stt_reply_wait(std::chrono::seconds silence_limit, double audio_seconds) {
    const double added = std::ceil(audio_seconds * STT_REPLY_WAIT_PER_AUDIO_SECOND);
    // NaN fails both comparisons and adds nothing.
    int64_t added_seconds = 0;
    // The cap is checked before the cast, since converting a double such as 1e31 or infinity to
    // int64_t is undefined.
    if (added >= static_cast<double>(STT_REPLY_AUDIO_WAIT_MAX_SECONDS)) {
        added_seconds = STT_REPLY_AUDIO_WAIT_MAX_SECONDS;
    } else if (added > 0.0) {
        added_seconds = static_cast<int64_t>(added);
    }
    return silence_limit + std::chrono::seconds(added_seconds);
}

}  // namespace quorvel::host

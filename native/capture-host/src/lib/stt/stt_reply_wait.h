#pragma once

#include <chrono>
#include <cstdint>

#include "lib/stt/local_stt_records.h"

namespace quorvel::host {

// Seconds an exchange may wait for its reply per second of audio whose
// recognition the reply may have to wait for, on top of the server's
// silence limit. Recognition slower than real time must pass: the largest
// models on a slow processor run a few times slower than the audio, and the
// test model about twelve times faster.
inline constexpr int64_t STT_REPLY_WAIT_PER_AUDIO_SECOND = 10;
// The added wait never exceeds a week, however much audio there is.
inline constexpr int64_t STT_REPLY_AUDIO_WAIT_MAX_SECONDS = 7 * 24 * 3600;

// The audio, in seconds, whose recognition the reply to `request` may wait
// for: a push's own samples (an in-process server recognizes them before it
// answers), every sample pushed in the session for a finalize (its reply
// comes after all of the session's queued recognition), nothing otherwise.
// `session_audio_seconds` is what the session was pushed so far; a rate that
// is not positive counts as no audio.
double stt_request_audio_seconds(const LocalSTTRequest& request, double session_audio_seconds);

// How long an exchange waits for its reply: `silence_limit`, plus
// STT_REPLY_WAIT_PER_AUDIO_SECOND for every second of `audio_seconds`
// (rounded up to a whole second, at most STT_REPLY_AUDIO_WAIT_MAX_SECONDS).
std::chrono::seconds stt_reply_wait(std::chrono::seconds silence_limit, double audio_seconds);

}  // namespace quorvel::host

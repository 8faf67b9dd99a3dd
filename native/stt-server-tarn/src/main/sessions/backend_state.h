#pragma once

#include <deque>
#include <optional>
#include <string>

#include "main/protocol/response_envelope.h"
#include "main/protocol/transcription_configuration.h"
#include "main/sessions/streaming_session.h"
#include "main/sessions/streaming_work.h"
#include "main/voice_activity/silero_vad.h"

namespace quorvel::stt {

// What both backends keep between requests. Touched by the main thread only.
struct BackendState {
    // The configuration last accepted for model work.
    std::optional<TranscriptionConfiguration> preparedConfiguration;
    std::optional<StreamingSession> activeSession;
    // Found once at start; fixed for the life of the server.
    std::optional<std::string> sileroModelPath;
    // Makes each new session's detector from sileroModelPath.
    SessionDetectorLoader load_session_detector;
    // Results a collect had already taken from the backend when it stopped at
    // a failed one. They are still counted as running and are consumed, in
    // order, before anything newer by the next collect, wait or poll.
    std::deque<StreamingOutcome> unapplied_results;
};

BackendState new_backend_state(std::optional<std::string> silero_model_path,
                               SessionDetectorLoader detector_loader = load_session_detector);

// The state every envelope reports.
RuntimeState runtime_state_of(const BackendState& state);

// Forgets the prepared configuration and drops the active session.
void reset_runtime_state(BackendState& state);

// Replaces any active session with a new one for `id`. Its detector comes from
// sileroModelPath when known; a load failure leaves it without one.
void start_streaming_session(BackendState& state, std::string id,
                             TranscriptionConfiguration configuration);

}  // namespace quorvel::stt

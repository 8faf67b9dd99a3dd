/*
 * Builds, reports, resets and refills the state a backend keeps between requests, with the
 * detector loader passed in so that a session start can run without a model file.
 */
#include "main/sessions/backend_state.h"

#include <utility>

namespace quorvel::stt {

BackendState new_backend_state(std::optional<std::string> silero_model_path,
                               SessionDetectorLoader detector_loader) {
    BackendState state;
    state.sileroModelPath = std::move(silero_model_path);
    state.load_session_detector = std::move(detector_loader);
    return state;
}

RuntimeState runtime_state_of(const BackendState& state) {
    RuntimeState runtime;
    if (state.preparedConfiguration) {
        runtime.preparedModelIdentifier = state.preparedConfiguration->modelIdentifier;
    }
    if (state.activeSession) runtime.activeSessionID = state.activeSession->id;
    return runtime;
}

// The model path, the loader and any unapplied results survive a reset.
void reset_runtime_state(BackendState& state) {
    state.preparedConfiguration.reset();
    state.activeSession.reset();
}

void start_streaming_session(BackendState& state, std::string id,
                             TranscriptionConfiguration configuration) {
    std::optional<SessionVad> vad;
    // An empty loader function tests false here, and calling it would throw.
    if (state.sileroModelPath && state.load_session_detector) {
        // A detector that cannot be loaded only costs the session its
        // pause-based chunking; it is not reported.
        auto loaded = state.load_session_detector(*state.sileroModelPath);
        if (loaded.ok()) {
            vad.emplace();
            vad->silero = std::move(loaded).value();
        }
    }
    // The assignment destroys the previous session along with its detector and queued jobs;
    // nothing is flushed first.
    state.activeSession =
        new_streaming_session(std::move(id), std::move(configuration), std::move(vad));
}

}  // namespace quorvel::stt

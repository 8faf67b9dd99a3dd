#include "main/backends/streaming_events.h"

#include <utility>

#include "main/commands/command_events.h"
#include "main/sessions/streaming_dispatch.h"

namespace quorvel::stt {

std::vector<ResponseEnvelope> poll_streaming_events(BackendState& state, StreamingWork& work) {
    for (auto& outcome : work.take_finished_streaming_results()) {
        state.unapplied_results.push_back(std::move(outcome));
    }
    std::vector<ResponseEnvelope> envelopes;
    while (!state.unapplied_results.empty()) {
        StreamingOutcome outcome = std::move(state.unapplied_results.front());
        state.unapplied_results.pop_front();
        if (!outcome.ok()) {
            // Like its results, a failure of an ended session is not
            // reported. One that belongs to no session (an unreadable worker
            // reply) is, even with no session active: its event then names
            // none.
            const bool counted = count_failed_streaming_result(state, outcome);
            if (!counted && outcome.sessionID) continue;
            SttEvent event;
            event.eventType = SttEventType::Error;
            if (counted) event.sessionID = state.activeSession->id;
            event.error = ErrorDetail{"runtime_error", outcome.result.error().chain_text()};
            envelopes.push_back(
                new_event_envelope(STREAMING_EVENTS_ID, runtime_state_of(state), std::move(event)));
            continue;
        }
        std::optional<std::string> session_id = outcome.sessionID;
        auto segments = apply_streaming_result(state, std::move(outcome.result).value());
        for (auto& envelope :
             build_segment_events(STREAMING_EVENTS_ID, session_id, segments, state)) {
            envelopes.push_back(std::move(envelope));
        }
    }
    return envelopes;
}

}  // namespace quorvel::stt

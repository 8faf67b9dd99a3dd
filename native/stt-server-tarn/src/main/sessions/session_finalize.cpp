/*
 * Ends the active streaming session. Audio left in the buffer is queued as one more job, the queue
 * is dispatched, results already finished are collected, and the remaining ones are waited for one
 * at a time until no chunk is counted as running. The session is reset only after that loop, so an
 * early return leaves it in place and a later call can wait for what is still running.
 */
#include "main/sessions/session_finalize.h"

#include <utility>

#include "main/sessions/streaming_dispatch.h"

namespace quorvel::stt {

common::Result<std::vector<TranscriptionSegment>> finalize_streaming_session(
    BackendState& state, StreamingWork& work, const std::string& session_id) {
    if (!state.activeSession || state.activeSession->id != session_id) {
        return common::Error("Cannot finalize a session that is not active.");
    }
    StreamingSession& session = *state.activeSession;
    if (!session.buffer.empty()) {
        // The rest becomes the last chunk, speech or not, without the detector.
        std::vector<float> rest = std::move(session.buffer);
        session.buffer.clear();
        enqueue_session_chunk(session, std::move(rest));
    }

    QUORVEL_TRY(dispatch_streaming_jobs(state, work));
    QUORVEL_ASSIGN_OR_RETURN(std::vector<TranscriptionSegment> segments,
                             collect_streaming_results(state, work));

    while (state.activeSession && state.activeSession->runningChunkCount > 0) {
        std::optional<StreamingOutcome> outcome;
        QUORVEL_TRY(wait_for_next_streaming_result(state, work, outcome));
        if (!outcome) return common::Error("no streaming result was handed back");
        if (!outcome->ok()) {
            // A failure not counted against this session, such as one from a session it replaced,
            // is dropped and the wait goes on.
            if (!count_failed_streaming_result(state, *outcome)) continue;
            return std::move(outcome->result).error();
        }
        for (auto& segment : apply_streaming_result(state, std::move(outcome->result).value())) {
            segments.push_back(std::move(segment));
        }
    }

    state.activeSession.reset();
    return segments;
}

}  // namespace quorvel::stt

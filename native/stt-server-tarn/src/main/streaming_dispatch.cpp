/*
 * Starts the active session's queued jobs on a StreamingWork backend and consumes their outcomes.
 * Finished outcomes are buffered in state.unappliedResults and taken from the front, by collecting
 * until a failure or by waiting one at a time. Starting a job raises the session's running count,
 * and a failure lowers it again.
 */
#include "main/streaming_dispatch.h"

#include <utility>

namespace quorvel::stt {

common::Status dispatch_streaming_jobs(BackendState& state, StreamingWork& work) {
    if (!state.activeSession) return common::Ok{};
    std::vector<StreamingJob> jobs = std::move(state.activeSession->queuedJobs);
    // Moving leaves the vector's contents unspecified; clearing makes the queue empty for certain.
    state.activeSession->queuedJobs.clear();
    for (auto& job : jobs) {
        // The id must outlive the job, which is moved into the start call.
        std::string sessionID = job.sessionID;
        QUORVEL_TRY(work.start_streaming_job(std::move(job)));
        if (state.activeSession && state.activeSession->id == sessionID) {
            state.activeSession->runningChunkCount += 1;
        }
    }
    return common::Ok{};
}

// Takes no outcome, so the failure is charged to whichever session is active. The guard keeps the
// unsigned running count from wrapping below zero.
void count_failed_streaming_result(BackendState& state) {
    if (!state.activeSession) return;
    StreamingSession& session = *state.activeSession;
    if (session.runningChunkCount > 0) session.runningChunkCount -= 1;
    session.failedChunkCount += 1;
}

common::Result<std::vector<TranscriptionSegment>> collect_streaming_results(BackendState& state,
                                                                            StreamingWork& work) {
    // Appending keeps outcomes left by an earlier failed call ahead of the new ones.
    for (auto& outcome : work.take_finished_streaming_results()) {
        state.unappliedResults.push_back(std::move(outcome));
    }
    std::vector<TranscriptionSegment> segments;
    while (!state.unappliedResults.empty()) {
        StreamingOutcome outcome = std::move(state.unappliedResults.front());
        state.unappliedResults.pop_front();
        if (!outcome.ok()) {
            // Later outcomes stay queued (and running) for the next consumer.
            count_failed_streaming_result(state);
            return std::move(outcome).error();
        }
        for (auto& segment : apply_streaming_result(state, std::move(outcome).value())) {
            segments.push_back(std::move(segment));
        }
    }
    return segments;
}

common::Status wait_for_next_streaming_result(BackendState& state, StreamingWork& work,
                                              std::optional<StreamingOutcome>& next) {
    next.reset();
    // A buffered outcome is served before the backend is asked, which keeps the order and avoids
    // blocking while one is at hand.
    if (!state.unappliedResults.empty()) {
        next.emplace(std::move(state.unappliedResults.front()));
        state.unappliedResults.pop_front();
        return common::Ok{};
    }
    auto waited = work.wait_for_streaming_result();
    // An error here means the wait itself failed; a failed job arrives as an outcome in next, with
    // an Ok status.
    if (!waited.ok()) return std::move(waited).error();
    next.emplace(std::move(waited).value());
    return common::Ok{};
}

}  // namespace quorvel::stt

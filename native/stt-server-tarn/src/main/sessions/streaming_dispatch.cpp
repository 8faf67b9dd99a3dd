/*
 * Moves streaming jobs from the active session to a StreamingWork backend and turns the outcomes
 * into stamped segments. Dispatch empties the session's queue and raises the running count; each
 * consumed outcome lowers it and raises the completed or failed count. Outcomes pass through
 * state.unapplied_results, which both collecting and waiting drain from the front, so the order of
 * arrival holds whichever one the caller uses.
 */
#include "main/sessions/streaming_dispatch.h"

#include <charconv>
#include <cstdint>
#include <string_view>
#include <utility>

namespace quorvel::stt {
namespace {

constexpr std::string_view PREVIEW_MARKER = ":preview:";

// The chunk number of a preview id, or nothing for a chunk id. Only the text
// after the last marker counts, so session ids may contain the marker.
std::optional<uint64_t> preview_number(std::string_view chunk_id) {
    const auto at = chunk_id.rfind(PREVIEW_MARKER);
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view digits = chunk_id.substr(at + PREVIEW_MARKER.size());
    uint64_t number = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // from_chars stops at the first non-digit, so the end check rejects "4:chunk:0", and a number
    // past 64 bits gives an error. An id rejected here counts as a chunk, so its segments come out
    // final.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return number;
}

}  // namespace

std::vector<TranscriptionSegment> apply_streaming_result(BackendState& state,
                                                         StreamingResult result) {
    if (!state.activeSession || state.activeSession->id != result.sessionID) return {};
    StreamingSession& session = *state.activeSession;
    // The count is unsigned; without the guard a result arriving at zero would wrap it to a huge
    // value.
    if (session.runningChunkCount > 0) session.runningChunkCount -= 1;
    session.completedChunkCount += 1;

    const auto preview = preview_number(result.chunkID);
    // With nextChunkNumber at 4, preview 4 still describes uncut audio, while preview 3 was
    // overtaken when chunk 3 was cut. The counters are updated before this return because the job
    // has finished either way.
    if (preview && *preview != session.nextChunkNumber) return {};

    std::vector<TranscriptionSegment> segments = std::move(result.segments);
    for (auto& segment : segments) {
        segment.sessionID = result.sessionID;
        segment.chunkID = result.chunkID;
        segment.eventType = preview ? "partial_segment" : "final_segment";
        segment.retryState = "completed";
        segment.isPreview = preview.has_value();
    }
    return segments;
}

common::Status dispatch_streaming_jobs(BackendState& state, StreamingWork& work) {
    if (!state.activeSession) return common::Ok{};
    std::vector<StreamingJob> jobs = std::move(state.activeSession->queuedJobs);
    // A moved-from vector has unspecified contents, so it is cleared before anything can be queued
    // on it again.
    state.activeSession->queuedJobs.clear();
    for (auto& job : jobs) {
        // Copied first, since the job is moved away by the start call and the id is needed after
        // it.
        std::string session_id = job.sessionID;
        QUORVEL_TRY(work.start_streaming_job(std::move(job)));
        if (state.activeSession && state.activeSession->id == session_id) {
            state.activeSession->runningChunkCount += 1;
        }
    }
    return common::Ok{};
}

bool count_failed_streaming_result(BackendState& state, const StreamingOutcome& outcome) {
    if (!state.activeSession) return false;
    StreamingSession& session = *state.activeSession;
    if (outcome.sessionID && *outcome.sessionID != session.id) return false;
    if (session.runningChunkCount > 0) session.runningChunkCount -= 1;
    session.failedChunkCount += 1;
    return true;
}

common::Result<std::vector<TranscriptionSegment>> collect_streaming_results(BackendState& state,
                                                                            StreamingWork& work) {
    // New outcomes go behind those kept by an earlier call that stopped at a failure.
    for (auto& outcome : work.take_finished_streaming_results()) {
        state.unapplied_results.push_back(std::move(outcome));
    }
    std::vector<TranscriptionSegment> segments;
    while (!state.unapplied_results.empty()) {
        StreamingOutcome outcome = std::move(state.unapplied_results.front());
        state.unapplied_results.pop_front();
        if (!outcome.ok()) {
            if (!count_failed_streaming_result(state, outcome)) continue;
            // Later outcomes stay queued (and running) for the next consumer.
            return std::move(outcome.result).error();
        }
        for (auto& segment : apply_streaming_result(state, std::move(outcome.result).value())) {
            segments.push_back(std::move(segment));
        }
    }
    return segments;
}

common::Status wait_for_next_streaming_result(BackendState& state, StreamingWork& work,
                                              std::optional<StreamingOutcome>& next) {
    // Leaves next empty if the wait fails, so a stale outcome cannot be consumed twice.
    next.reset();
    if (!state.unapplied_results.empty()) {
        // Handing over an outcome changes no counters; that happens when it is applied or counted
        // as failed.
        next.emplace(std::move(state.unapplied_results.front()));
        state.unapplied_results.pop_front();
        return common::Ok{};
    }
    auto waited = work.wait_for_streaming_result();
    if (!waited.ok()) return std::move(waited).error();
    next.emplace(std::move(waited).value());
    return common::Ok{};
}

}  // namespace quorvel::stt

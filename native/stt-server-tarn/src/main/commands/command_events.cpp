/*
 * Turns the outcome of a command into the event envelopes that follow its response. A failure
 * gives one error event; a transcription gives its segment events and then progress, with a
 * finished event at the end of a finalize. Events take their session id from the caller and their
 * runtime state from the backend state passed in, so that state must already reflect the command.
 */
#include "main/commands/command_events.h"

namespace quorvel::stt {
namespace {

ResponseEnvelope event_envelope(const std::string& id, const BackendState& state, SttEvent event) {
    return new_event_envelope(id, runtime_state_of(state), std::move(event));
}

// The segment count is for the current batch, while the chunk counts and times belong to the
// session. Without an active session those keep their defaults, as happens after a finalize.
SttProgress progress_after(uint64_t segment_count, const BackendState& state) {
    SttProgress progress;
    progress.completedSegmentCount = segment_count;
    if (state.activeSession) {
        const StreamingSession& session = *state.activeSession;
        progress.queuedChunkCount = session.queuedJobs.size();
        progress.runningChunkCount = session.runningChunkCount;
        progress.completedChunkCount = session.completedChunkCount;
        progress.failedChunkCount = session.failedChunkCount;
        progress.processedSeconds = session.processedSeconds;
        // Received audio is stored as a sample count and turned into seconds only here.
        progress.receivedSeconds = session_seconds(session.receivedSamples);
    }
    return progress;
}

}  // namespace

std::vector<ResponseEnvelope> build_segment_events(
    const std::string& id, const std::optional<std::string>& session_id,
    const std::vector<TranscriptionSegment>& segments, const BackendState& state) {
    std::vector<ResponseEnvelope> events;
    // Returning early also suppresses the progress event, so a push that completes no chunk stays
    // quiet.
    if (segments.empty()) return events;
    for (const auto& segment : segments) {
        SttEvent event;
        event.eventType =
            segment.isPreview ? SttEventType::PartialSegment : SttEventType::FinalSegment;
        event.sessionID = session_id;
        event.segment = segment;
        events.push_back(event_envelope(id, state, std::move(event)));
    }
    SttEvent progress;
    progress.eventType = SttEventType::Progress;
    progress.sessionID = session_id;
    // Built after the segment events, so a client sees progress once it has the segments counted
    // in it.
    progress.progress = progress_after(segments.size(), state);
    events.push_back(event_envelope(id, state, std::move(progress)));
    return events;
}

std::vector<ResponseEnvelope> build_command_events(const RequestEnvelope& request,
                                                   const ResponseEnvelope& response,
                                                   const BackendState& state) {
    // Checked before the command name, so an unknown command or a failed health request gets its
    // error event too.
    if (!response.success) {
        SttEvent event;
        event.eventType = SttEventType::Error;
        event.sessionID = request.sessionID;
        event.error = response.error;
        return {event_envelope(request.id, state, std::move(event))};
    }
    const std::string& command = request.command;
    if (command == "transcribe_file" || command == "transcribe_chunk" ||
        command == "push_audio_chunk" || command == "finalize_session") {
        // A shared empty list lets the call below bind to a reference in both cases, without
        // copying the segments.
        static const std::vector<TranscriptionSegment> none;
        auto events = build_segment_events(request.id, request.sessionID,
                                           response.segments ? *response.segments : none, state);
        // Added even when there were no segments, so a successful finalize ends with this event.
        if (command == "finalize_session") {
            SttEvent finished;
            finished.eventType = SttEventType::SessionFinished;
            finished.sessionID = request.sessionID;
            events.push_back(event_envelope(request.id, state, std::move(finished)));
        }
        return events;
    }
    if (command == "cancel_session") {
        SttEvent cancelled;
        cancelled.eventType = SttEventType::Cancelled;
        cancelled.sessionID = request.sessionID;
        return {event_envelope(request.id, state, std::move(cancelled))};
    }
    // Successful commands not handled above, such as health or start_session, are answered by the
    // response alone.
    return {};
}

}  // namespace quorvel::stt

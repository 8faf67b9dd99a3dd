/*
 * Runs speech-to-text model jobs in this process, on the calling thread. Requests and polls go to
 * common command and event functions, which get the session state and this object so that they can
 * call back into the job methods. Each job method wraps its arguments in a TranscriptionJob, runs
 * it on the one runtime and unpacks the variant that comes back. Streaming jobs differ: their
 * outcomes go into a queue, from which the take and wait methods remove them oldest first.
 */
#include "main/backends/inline_backend.h"

#include <utility>
#include <variant>

#include "main/backends/streaming_events.h"
#include "main/commands/command_dispatch.h"
#include "main/recognition/transcription_job.h"
#include "main/voice_activity/silero_model_path.h"

namespace quorvel::stt {

namespace {

common::Error unexpected_result(const char* what) {
    return common::Error(std::string("worker returned an unexpected result for ") + what);
}

// Unpacks a job outcome for both transcribe methods. A failed job passes its own error on; a
// result of another kind becomes an error naming the command, so a mismatch between job and result
// never reads as an empty transcript.
common::Result<std::vector<TranscriptionSegment>> segments_of(
    common::Result<TranscriptionJobResult> outcome, const char* command) {
    if (!outcome.ok()) return std::move(outcome).error();
    auto* segments = std::get_if<TranscriptionJobResult::Segments>(&outcome->kind);
    if (!segments) return unexpected_result(command);
    return std::move(segments->segments);
}

}  // namespace

InlineBackend::InlineBackend(BackendState state) : state_(std::move(state)) {}

InlineBackend::~InlineBackend() = default;

std::vector<ResponseEnvelope> InlineBackend::handle_request(const RequestEnvelope& request) {
    return stt::handle_request(state_, *this, request);
}

std::vector<ResponseEnvelope> InlineBackend::poll_events() {
    return poll_streaming_events(state_, *this);
}

common::Status InlineBackend::prepare_model(const TranscriptionConfiguration& configuration) {
    auto outcome = run_transcription_job(
        runtime_, {TranscriptionJob::PrepareModel{configuration, state_.sileroModelPath}});
    if (!outcome.ok()) return std::move(outcome).error();
    if (!std::holds_alternative<TranscriptionJobResult::Prepared>(outcome->kind)) {
        return unexpected_result("prepare_model");
    }
    return {};
}

// The interface returns nothing here, so the job's outcome is dropped, failure included.
void InlineBackend::reset_runtime() {
    (void)run_transcription_job(runtime_, {TranscriptionJob::ResetRuntime{}});
}

common::Result<std::vector<TranscriptionSegment>> InlineBackend::transcribe_file(
    const std::string& file_path, const TranscriptionConfiguration& configuration, bool is_preview,
    double start_seconds) {
    return segments_of(
        run_transcription_job(runtime_, {TranscriptionJob::TranscribeFile{
                                            file_path, configuration, state_.sileroModelPath,
                                            start_seconds, is_preview}}),
        "transcribe_file");
}

common::Result<std::vector<TranscriptionSegment>> InlineBackend::transcribe_chunk(
    std::span<const float> samples, const TranscriptionConfiguration& configuration,
    double sample_rate, double start_seconds) {
    // The job holds its own vector, so the samples behind the caller's span are copied into it.
    return segments_of(
        run_transcription_job(runtime_,
                              {TranscriptionJob::TranscribeChunk{
                                  std::vector<float>(samples.begin(), samples.end()), configuration,
                                  state_.sileroModelPath, sample_rate, start_seconds}}),
        "transcribe_chunk");
}

common::Status InlineBackend::start_streaming_job(StreamingJob job) {
    // Copied before the job is moved into the request, as both failure paths below still need it.
    std::string session_id = job.sessionID;
    auto outcome = run_transcription_job(
        runtime_, {TranscriptionJob::StreamingChunk{std::move(job), state_.sileroModelPath}});
    // A failure is queued under its session and the call still reports success, so the caller
    // meets it when collecting results, next to the outcomes of jobs that worked.
    if (!outcome.ok()) {
        completed_results_.emplace_back(std::move(session_id), std::move(outcome).error());
        return {};
    }
    auto* streamed = std::get_if<TranscriptionJobResult::StreamingSegments>(&outcome->kind);
    if (!streamed) {
        completed_results_.emplace_back(std::move(session_id), unexpected_result("streaming job"));
        return {};
    }
    completed_results_.push_back(StreamingResult{std::move(streamed->sessionID),
                                                 std::move(streamed->chunkID),
                                                 std::move(streamed->segments)});
    return {};
}

std::vector<StreamingOutcome> InlineBackend::take_finished_streaming_results() {
    std::vector<StreamingOutcome> taken;
    taken.reserve(completed_results_.size());
    while (!completed_results_.empty()) {
        taken.push_back(std::move(completed_results_.front()));
        completed_results_.pop_front();
    }
    return taken;
}

common::Result<StreamingOutcome> InlineBackend::wait_for_streaming_result() {
    // Every started job has already run by now, so an empty queue means nothing is left to come
    // and blocking would never end.
    if (completed_results_.empty()) {
        return common::Error("no completed inline streaming STT jobs");
    }
    StreamingOutcome oldest = std::move(completed_results_.front());
    completed_results_.pop_front();
    return oldest;
}

std::unique_ptr<InlineBackend> new_inline_backend() {
    return std::make_unique<InlineBackend>(new_backend_state(resolve_silero_model_path()));
}

}  // namespace quorvel::stt

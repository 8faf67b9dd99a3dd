/*
 * Hands model jobs to a child process while requests and session state are handled here. Requests
 * are written to the child's stdin under numbered ids; a detached thread reads its stdout and
 * passes the replies through a channel. Blocking calls wait for the reply with their own id, while
 * streaming jobs are only submitted and are matched later through pending_streaming_. Both kinds
 * share the one channel, so a reply met while looking for another kind is put into
 * buffered_responses_.
 */
#include "main/backends/process_backend.h"

#include <system_error>
#include <thread>
#include <utility>

#include "main/audio/sample_rate.h"
#include "main/backends/streaming_events.h"
#include "main/commands/command_dispatch.h"
#include "main/protocol/stt_frames.h"
#include "main/voice_activity/silero_model_path.h"
#include "quorvel/common/executable_path.h"

namespace quorvel::stt {

// A success without segments counts as an empty transcript, not as an error. A failure always
// yields an error, with a fixed text if the worker sent none.
common::Result<std::vector<TranscriptionSegment>> worker_response_segments(
    ResponseEnvelope envelope) {
    if (envelope.success) {
        if (!envelope.segments) return std::vector<TranscriptionSegment>{};
        return std::move(*envelope.segments);
    }
    if (envelope.error) return common::Error(std::move(envelope.error->message));
    return common::Error("STT worker request failed without an error message");
}

ProcessBackend::ProcessBackend(common::ChildProcess child, common::UniqueFd request_pipe,
                               WorkerReceiver responses, BackendState state)
    : responses_(std::move(responses)),
      child_(std::move(child)),
      request_pipe_(std::move(request_pipe)),
      state_(std::move(state)) {}

ProcessBackend::~ProcessBackend() { drop_process_worker(); }

void ProcessBackend::drop_process_worker() {
    // Kills the child unless it has already exited, then reaps it. The
    // reader thread ends at the end of the dead child's output.
    child_.terminate();
    request_pipe_ = common::FdWriter(common::UniqueFd());
    responses_.close();
    buffered_responses_.clear();
    pending_streaming_.clear();
}

// The flag is set by whichever receive first finds the channel disconnected, and it is never
// cleared.
std::optional<std::string> ProcessBackend::backend_issue() {
    // The worker is never restarted: once it has exited, or its output has
    // ended (it may not have been reaped yet), every model job fails.
    if (worker_output_ended_ || child_.try_wait()) {
        return std::string("The STT worker process has stopped.");
    }
    return std::nullopt;
}

std::vector<ResponseEnvelope> ProcessBackend::handle_request(const RequestEnvelope& request) {
    return stt::handle_request(state_, *this, request);
}

std::vector<ResponseEnvelope> ProcessBackend::poll_events() {
    return poll_streaming_events(state_, *this);
}

// Sends one request and blocks until its reply arrives. Say worker-1 is awaited and worker-2 comes
// first: worker-2 is buffered, the loop goes on, and a later call for worker-2 finds it in the
// buffer without receiving again.
common::Result<ResponseEnvelope> ProcessBackend::call_worker(const WorkerRequest& request) {
    QUORVEL_TRY(write_worker_frame(request_pipe_, request.payload));
    for (auto it = buffered_responses_.begin(); it != buffered_responses_.end(); ++it) {
        if (it->id == request.id) {
            ResponseEnvelope found = std::move(*it);
            buffered_responses_.erase(it);
            return found;
        }
    }
    for (;;) {
        WorkerMessage message;
        if (responses_.receive(message) == common::ReceiveStatus::Disconnected) {
            worker_output_ended_ = true;
            return common::Error("STT worker process stopped before replying");
        }
        // A message without an envelope has no id to match, so its error ends whichever call is
        // waiting.
        if (!message.envelope) return std::move(message.error);
        // Checked before the id, since an event may carry the id of the very request awaited and
        // would pass for its reply.
        if (message.envelope->event) continue;
        if (message.envelope->id == request.id) return std::move(*message.envelope);
        buffered_responses_.push_back(std::move(*message.envelope));
    }
}

common::Status ProcessBackend::prepare_model(const TranscriptionConfiguration& configuration) {
    QUORVEL_ASSIGN_OR_RETURN(ResponseEnvelope reply, call_worker(build_worker_prepare_model_request(
                                                         take_request_number(), configuration)));
    if (reply.success) return {};
    if (reply.error) return common::Error(std::move(reply.error->message));
    return common::Error("STT worker prepare_model failed without an error message");
}

void ProcessBackend::reset_runtime() {
    (void)call_worker(build_worker_reset_runtime_request(take_request_number()));
}

common::Result<std::vector<TranscriptionSegment>> ProcessBackend::transcribe_file(
    const std::string& file_path, const TranscriptionConfiguration& configuration, bool is_preview,
    double start_seconds) {
    QUORVEL_ASSIGN_OR_RETURN(
        ResponseEnvelope reply,
        call_worker(build_worker_transcribe_file_request(
            take_request_number(), file_path, configuration, is_preview, start_seconds)));
    return worker_response_segments(std::move(reply));
}

common::Result<std::vector<TranscriptionSegment>> ProcessBackend::transcribe_chunk(
    std::span<const float> samples, const TranscriptionConfiguration& configuration,
    double sample_rate, double start_seconds) {
    QUORVEL_ASSIGN_OR_RETURN(
        ResponseEnvelope reply,
        call_worker(build_worker_transcribe_chunk_request(
            take_request_number(), samples, sample_rate, start_seconds, configuration)));
    return worker_response_segments(std::move(reply));
}

// Returns once the frame is written; the result is fetched by the take or wait method. Only a
// failed write is reported here, whereas a job that fails in the worker comes back as an outcome.
common::Status ProcessBackend::start_streaming_job(StreamingJob job) {
    WorkerRequest request = build_worker_transcribe_chunk_request(
        take_request_number(), job.samples, STT_SAMPLE_RATE, job.startSeconds, job.configuration);
    // The session and chunk stay here under the request id. If worker-1 went to session a, the two
    // chunks of a following session b are worker-2 and worker-3, mapped to b:chunk:0 and
    // b:chunk:1.
    pending_streaming_[request.id] = {job.sessionID, job.chunkID};
    if (auto written = write_worker_frame(request_pipe_, request.payload); !written.ok()) {
        return std::move(written).error().context(
            "failed to submit streaming STT job to worker process");
    }
    return {};
}

// Turns a streaming reply into an outcome and uses up its pending entry, so an id is matched once.
// A failed job keeps its session id, which tells the caller whose failure it is; an unknown id
// gives an outcome without one.
StreamingOutcome ProcessBackend::decode_streaming_worker_response(ResponseEnvelope envelope) {
    auto pending = pending_streaming_.find(envelope.id);
    if (pending == pending_streaming_.end()) {
        return StreamingOutcome(common::Error("STT worker returned an unknown streaming response"));
    }
    PendingStreamingRequest identity = std::move(pending->second);
    pending_streaming_.erase(pending);
    auto segments = worker_response_segments(std::move(envelope));
    if (!segments.ok()) {
        return StreamingOutcome(std::move(identity.sessionID), std::move(segments).error());
    }
    // Streaming segments leave here as final text, whatever the worker set in the flag.
    for (TranscriptionSegment& segment : *segments) segment.isPreview = false;
    return StreamingResult{std::move(identity.sessionID), std::move(identity.chunkID),
                           std::move(segments).value()};
}

// Empties the channel without blocking and sorts what it finds: errors and streaming replies
// become outcomes, other replies are kept for call_worker.
std::vector<StreamingOutcome> ProcessBackend::take_finished_streaming_results() {
    std::vector<StreamingOutcome> results;
    WorkerMessage message;
    common::ReceiveStatus status;
    while ((status = responses_.try_receive(message)) == common::ReceiveStatus::Received) {
        if (!message.envelope) {
            results.emplace_back(std::move(message.error));
        } else if (message.envelope->event) {
            // Events the child adds after its replies are not relayed.
        } else if (pending_streaming_.count(message.envelope->id)) {
            results.push_back(decode_streaming_worker_response(std::move(*message.envelope)));
        } else {
            buffered_responses_.push_back(std::move(*message.envelope));
        }
        // Moving from the envelope leaves the optional engaged, so the message is cleared before
        // it is reused.
        message = WorkerMessage{};
    }
    if (status == common::ReceiveStatus::Disconnected) worker_output_ended_ = true;
    return results;
}

// Returns the outcome of whichever streaming job is found first, not of a particular one. An error
// Result means the worker's output has ended, while a single failed job is a value holding its
// error.
common::Result<StreamingOutcome> ProcessBackend::wait_for_streaming_result() {
    // call_worker may have set streaming replies aside while waiting for its own; without this
    // search the loop below could block for a reply that has already been read.
    for (auto it = buffered_responses_.begin(); it != buffered_responses_.end(); ++it) {
        if (pending_streaming_.count(it->id)) {
            ResponseEnvelope found = std::move(*it);
            buffered_responses_.erase(it);
            return decode_streaming_worker_response(std::move(found));
        }
    }
    for (;;) {
        WorkerMessage message;
        if (responses_.receive(message) == common::ReceiveStatus::Disconnected) {
            worker_output_ended_ = true;
            return common::Error("STT worker process stopped before finishing streaming job");
        }
        // Counted as a failed job, as collect and poll count it.
        if (!message.envelope) return StreamingOutcome(std::move(message.error));
        if (message.envelope->event) continue;
        if (!pending_streaming_.count(message.envelope->id)) {
            buffered_responses_.push_back(std::move(*message.envelope));
            continue;
        }
        return decode_streaming_worker_response(std::move(*message.envelope));
    }
}

common::Result<std::unique_ptr<ProcessBackend>> start_process_backend() {
    BackendState state = new_backend_state(resolve_silero_model_path());

    auto executable = common::current_executable_path();
    if (!executable.ok()) {
        return std::move(executable).error().context("failed to resolve current STT helper path");
    }
    common::SpawnOptions options;
    options.program = *executable;
    options.args = {STT_WORKER_PROCESS_FLAG};
    options.pipe_stdin = true;
    options.pipe_stdout = true;
    auto spawned = common::ChildProcess::spawn(options);
    if (!spawned.ok()) {
        return std::move(spawned).error().context("failed to spawn STT worker process");
    }
    common::ChildProcess child = std::move(spawned).value();
    common::UniqueFd request_pipe = child.take_stdin();
    if (!request_pipe.valid()) return common::Error("STT worker process stdin is unavailable");
    common::UniqueFd response_pipe = child.take_stdout();
    if (!response_pipe.valid()) return common::Error("STT worker process stdout is unavailable");

    // The sender goes to the reader thread and the receiver to the backend, so once the reader is
    // done and its sender gone, receiving reports Disconnected rather than blocking.
    auto [sender, receiver] = common::make_channel<WorkerMessage>();
    // std::thread throws when no thread can be started; the exception becomes an error Result like
    // the other failures here.
    try {
        // Detached: it ends at the end of the child's output, which comes
        // when the backend kills the child.
        std::thread([reader = std::make_unique<common::FdReader>(std::move(response_pipe)),
                     sender = std::move(sender)]() mutable {
            read_worker_response_frames(*reader, std::move(sender));
        }).detach();
    } catch (const std::system_error& e) {
        return common::Error(e.what()).context("failed to start the STT worker response reader");
    }
    return std::make_unique<ProcessBackend>(std::move(child), std::move(request_pipe),
                                            std::move(receiver), std::move(state));
}

}  // namespace quorvel::stt

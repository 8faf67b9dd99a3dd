#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "main/backends/stt_backend.h"
#include "main/backends/worker_requests.h"
#include "main/commands/backend_work.h"
#include "main/protocol/stt_frames.h"
#include "main/sessions/backend_state.h"
#include "quorvel/common/byte_stream.h"
#include "quorvel/common/child_process.h"

namespace quorvel::stt {

// The argument that makes this program the worker child.
inline constexpr const char* STT_WORKER_PROCESS_FLAG = "--stt-worker-process";

// Identity of a streaming job whose reply has not been matched yet.
struct PendingStreamingRequest {
    std::string sessionID;
    std::string chunkID;
};

// The default backend: validation, sessions and chunking stay here; every
// model job goes to a worker child over the frame protocol.
class ProcessBackend : public SttBackend, private BackendWork {
public:
    ProcessBackend(common::ChildProcess child, common::UniqueFd request_pipe,
                   WorkerReceiver responses, BackendState state);
    ~ProcessBackend() override;

    std::vector<ResponseEnvelope> handle_request(const RequestEnvelope& request) override;
    std::vector<ResponseEnvelope> poll_events() override;

private:
    // BackendWork
    common::Status prepare_model(const TranscriptionConfiguration& configuration) override;
    void reset_runtime() override;
    common::Result<std::vector<TranscriptionSegment>> transcribe_file(
        const std::string& file_path, const TranscriptionConfiguration& configuration,
        bool is_preview, double start_seconds) override;
    common::Result<std::vector<TranscriptionSegment>> transcribe_chunk(
        std::span<const float> samples, const TranscriptionConfiguration& configuration,
        double sample_rate, double start_seconds) override;
    common::Status start_streaming_job(StreamingJob job) override;
    std::vector<StreamingOutcome> take_finished_streaming_results() override;
    common::Result<StreamingOutcome> wait_for_streaming_result() override;
    std::optional<std::string> backend_issue() override;

    uint64_t take_request_number() { return next_request_number_++; }
    common::Result<ResponseEnvelope> call_worker(const WorkerRequest& request);
    StreamingOutcome decode_streaming_worker_response(ResponseEnvelope envelope);
    void drop_process_worker();

    WorkerReceiver responses_;
    std::deque<ResponseEnvelope> buffered_responses_;
    common::ChildProcess child_;
    std::map<std::string, PendingStreamingRequest> pending_streaming_;
    uint64_t next_request_number_ = 1;
    // The reader has seen the end of the worker's output.
    bool worker_output_ended_ = false;
    common::FdWriter request_pipe_;
    BackendState state_;
};

// The segments of a worker reply, or an error made from its `error`.
common::Result<std::vector<TranscriptionSegment>> worker_response_segments(
    ResponseEnvelope envelope);

// Starts the worker child (this program with "--stt-worker-process"), its
// response reader thread, and the backend around them.
common::Result<std::unique_ptr<ProcessBackend>> start_process_backend();

}  // namespace quorvel::stt

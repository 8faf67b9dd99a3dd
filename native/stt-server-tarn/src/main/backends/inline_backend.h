#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "main/backends/stt_backend.h"
#include "main/commands/backend_work.h"
#include "main/recognition/transcription_runtime.h"
#include "main/sessions/backend_state.h"

namespace quorvel::stt {

// The backend that runs every model job itself, synchronously, on the
// calling thread. Used by the worker child and when the worker is disabled.
class InlineBackend : public SttBackend, private BackendWork {
public:
    explicit InlineBackend(BackendState state);
    ~InlineBackend() override;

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

    // StreamingWork: each job runs to the end when started; its outcome
    // waits in completedResults for the collect that follows.
    common::Status start_streaming_job(StreamingJob job) override;
    std::vector<StreamingOutcome> take_finished_streaming_results() override;
    common::Result<StreamingOutcome> wait_for_streaming_result() override;

    // Declared in drop order: the state, then the runtime and its models,
    // then the queue.
    std::deque<StreamingOutcome> completed_results_;
    TranscriptionRuntime runtime_;
    BackendState state_;
};

// A backend with the Silero model path found on disk, an empty runtime and
// no session.
std::unique_ptr<InlineBackend> new_inline_backend();

}  // namespace quorvel::stt

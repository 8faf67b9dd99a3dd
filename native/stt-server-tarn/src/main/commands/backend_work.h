#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "main/protocol/transcription_configuration.h"
#include "main/protocol/transcription_segment.h"
#include "main/sessions/streaming_work.h"
#include "quorvel/common/result.h"

namespace quorvel::stt {

// The model work behind the commands, supplied by each backend. Validation,
// state changes, responses and events are shared (handle_request).
class BackendWork : public StreamingWork {
public:
    virtual common::Status prepare_model(const TranscriptionConfiguration& configuration) = 0;

    // Its outcome is ignored.
    virtual void reset_runtime() = 0;

    virtual common::Result<std::vector<TranscriptionSegment>> transcribe_file(
        const std::string& file_path, const TranscriptionConfiguration& configuration,
        bool is_preview, double start_seconds) = 0;

    // `samples` are at `sampleRate`, not yet resampled.
    virtual common::Result<std::vector<TranscriptionSegment>> transcribe_chunk(
        std::span<const float> samples, const TranscriptionConfiguration& configuration,
        double sample_rate, double start_seconds) = 0;

    // Why this backend can do no model work at all, whatever the
    // configuration; the health report lists it after the file issues.
    virtual std::optional<std::string> backend_issue() { return std::nullopt; }
};

}  // namespace quorvel::stt

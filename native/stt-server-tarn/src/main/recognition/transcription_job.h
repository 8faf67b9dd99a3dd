#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "main/protocol/transcription_configuration.h"
#include "main/protocol/transcription_segment.h"
#include "main/sessions/streaming_session.h"
#include "quorvel/common/result.h"

namespace quorvel::stt {

struct TranscriptionRuntime;

// One unit of model work for the executor. `vadModelPath` is the Silero
// model the backend found at start; absent when none was found.
struct TranscriptionJob {
    struct PrepareModel {
        TranscriptionConfiguration configuration;
        std::optional<std::string> vadModelPath;
    };
    struct ResetRuntime {};
    struct TranscribeFile {
        std::string filePath;
        TranscriptionConfiguration configuration;
        std::optional<std::string> vadModelPath;
        double timeOffsetSeconds = 0.0;
        bool isPreview = false;
    };
    struct TranscribeChunk {
        std::vector<float> samples;  // mono, at sampleRate
        TranscriptionConfiguration configuration;
        std::optional<std::string> vadModelPath;
        double sampleRate = 0.0;  // Hz
        double startSeconds = 0.0;
    };
    struct StreamingChunk {
        StreamingJob job;  // samples already at 16 kHz
        std::optional<std::string> vadModelPath;
    };

    std::variant<PrepareModel, ResetRuntime, TranscribeFile, TranscribeChunk, StreamingChunk> kind;
};

// The outcome of a job that succeeded; failures are errors.
struct TranscriptionJobResult {
    struct Prepared {};
    struct Reset {};
    struct Segments {
        std::vector<TranscriptionSegment> segments;
    };
    struct StreamingSegments {
        std::string sessionID;
        std::string chunkID;
        std::vector<TranscriptionSegment> segments;
    };

    std::variant<Prepared, Reset, Segments, StreamingSegments> kind;
};

// Runs one job to the end on the calling thread. The runtime is used by one
// thread at a time.
common::Result<TranscriptionJobResult> run_transcription_job(TranscriptionRuntime& runtime,
                                                             TranscriptionJob job);

}  // namespace quorvel::stt

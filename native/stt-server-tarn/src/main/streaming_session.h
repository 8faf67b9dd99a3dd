#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "main/session_vad.h"
#include "main/streaming_job.h"
#include "main/transcription_configuration.h"

namespace quorvel::stt {

// Session audio is mono float at this rate.
inline constexpr uint32_t STREAMING_SAMPLE_RATE = 16000;

// The one streaming session of a backend.
struct StreamingSession {
    std::string id;
    TranscriptionConfiguration configuration;
    // Received 16 kHz audio not yet cut into a chunk, oldest first.
    std::vector<float> buffer;
    // Jobs cut or issued but not yet dispatched, oldest first.
    std::vector<StreamingJob> queuedJobs;
    // Present while chunking is driven by the detector.
    std::optional<SessionVad> vad;
    // Counted after resampling, except for transcribe_chunk requests.
    uint64_t receivedSamples = 0;
    // Dispatched jobs whose result has not been consumed.
    uint64_t runningChunkCount = 0;
    uint64_t completedChunkCount = 0;
    uint64_t failedChunkCount = 0;
    // Session time of buffer[0]: everything cut off the front so far.
    double processedSeconds = 0.0;
    // Number of the next chunk to cut; dropped silent chunks consume one too.
    uint64_t nextChunkNumber = 0;
};

// A fresh session; `vad` is given when the detector could be loaded.
StreamingSession new_streaming_session(std::string id, TranscriptionConfiguration configuration,
                                       std::optional<SessionVad> vad);

// Turns samples cut off the front of the buffer into the next chunk job.
void enqueue_session_chunk(StreamingSession& session, std::vector<float> samples);

// Seconds of `count` samples at the session rate.
double session_seconds(uint64_t count);

}  // namespace quorvel::stt

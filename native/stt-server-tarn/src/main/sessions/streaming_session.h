#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "main/audio/sample_rate.h"
#include "main/protocol/transcription_configuration.h"
#include "main/voice_activity/speech_probability_source.h"

namespace quorvel::stt {

// One unit of model work cut or issued by a streaming session.
struct StreamingJob {
    std::string sessionID;
    std::string chunkID;                       // "{session}:chunk:{n}" or "{session}:preview:{n}"
    TranscriptionConfiguration configuration;  // previewOnly set on previews
    std::vector<float> samples;                // 16 kHz mono
    double startSeconds = 0.0;                 // session time of samples[0]

    bool operator==(const StreamingJob&) const = default;
};

// The voice-activity detector of one streaming session and its progress
// through the session buffer.
struct SessionVad {
    // The session's own model; scored as one continuous stream, never reset.
    std::unique_ptr<SpeechProbabilitySource> silero;
    // Entry i scores samples 512 i .. 512 i + 511 of the session buffer.
    std::vector<float> windowProbabilities;
    // Always 512 x windowProbabilities.size().
    uint64_t analyzedSamples = 0;
    // Buffer length when the last preview was issued; 0 after every cut.
    uint64_t lastPreviewBufferLength = 0;
};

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

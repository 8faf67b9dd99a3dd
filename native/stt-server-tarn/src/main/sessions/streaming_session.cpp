/*
 * Creates streaming sessions and turns cut samples into numbered, time-stamped jobs on the
 * session's queue.
 */
#include "main/sessions/streaming_session.h"

#include <utility>

#include "main/audio/sample_rate.h"

namespace quorvel::stt {

StreamingSession new_streaming_session(std::string id, TranscriptionConfiguration configuration,
                                       std::optional<SessionVad> vad) {
    StreamingSession session;
    session.id = std::move(id);
    session.configuration = std::move(configuration);
    session.vad = std::move(vad);
    return session;
}

void enqueue_session_chunk(StreamingSession& session, std::vector<float> samples) {
    StreamingJob job;
    // Read before processedSeconds advances: the first 8000 samples at 16 kHz start at 0.0 and the
    // next chunk starts at 0.5.
    job.startSeconds = session.processedSeconds;
    session.processedSeconds += session_seconds(samples.size());
    job.sessionID = session.id;
    job.chunkID = session.id + ":chunk:" + std::to_string(session.nextChunkNumber);
    // Advancing the number keeps chunk ids unique within the session and makes previews issued
    // under the old number stale.
    session.nextChunkNumber += 1;
    job.configuration = session.configuration;
    job.samples = std::move(samples);
    session.queuedJobs.push_back(std::move(job));
}

double session_seconds(uint64_t count) {
    // Both sides are converted so that fractions of a second survive the division.
    return static_cast<double>(count) / static_cast<double>(STT_SAMPLE_RATE);
}

}  // namespace quorvel::stt

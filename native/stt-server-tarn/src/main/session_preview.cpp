#include "main/session_preview.h"

#include <algorithm>
#include <string>

#include "main/session_chunker.h"

namespace quorvel::stt {

void emit_preview_chunk(StreamingSession& session) {
    if (!session.configuration.emitPreviewSegments) return;
    // One preview in flight at most, and none in a push that cut a chunk.
    if (session.runningChunkCount != 0 || !session.queuedJobs.empty()) return;
    if (!session.vad) return;
    const SessionVad& vad = *session.vad;
    const bool heardSpeech =
        std::any_of(vad.windowProbabilities.begin(), vad.windowProbabilities.end(),
                    [](float p) { return p >= SPEECH_PROBABILITY_THRESHOLD; });
    if (!heardSpeech) return;
    const uint64_t length = session.buffer.size();
    if (length < PREVIEW_MIN_NEW_SAMPLES) return;
    if (length < vad.lastPreviewBufferLength + PREVIEW_MIN_NEW_SAMPLES) return;

    session.vad->lastPreviewBufferLength = length;
    StreamingJob job;
    job.sessionID = session.id;
    // Numbered after the chunk it anticipates, so a cut makes it stale.
    job.chunkID = session.id + ":preview:" + std::to_string(session.nextChunkNumber);
    job.configuration = session.configuration;
    job.configuration.previewOnly = true;
    job.samples = session.buffer;
    job.startSeconds = session.processedSeconds;
    session.queuedJobs.push_back(std::move(job));
}

}  // namespace quorvel::stt

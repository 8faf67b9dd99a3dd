#include "main/sessions/session_push.h"

#include "main/audio/resampler.h"
#include "main/sessions/session_chunker.h"
#include "main/sessions/streaming_dispatch.h"

namespace quorvel::stt {
namespace {

// A failed finalize takes the whole buffer but leaves the detector's
// progress describing the audio it took. Progress beyond the buffer can only
// mean that, so it is cleared before new audio arrives.
void forget_stale_detector_progress(StreamingSession& session) {
    if (!session.vad) return;
    SessionVad& vad = *session.vad;
    const uint64_t length = session.buffer.size();
    if (vad.analyzedSamples > length || vad.lastPreviewBufferLength > length) {
        vad.windowProbabilities.clear();
        vad.analyzedSamples = 0;
        vad.lastPreviewBufferLength = 0;
    }
}

}  // namespace

common::Result<std::vector<TranscriptionSegment>> push_session_audio(BackendState& state,
                                                                     StreamingWork& work,
                                                                     std::span<const float> samples,
                                                                     double sample_rate) {
    if (sample_rate <= 0.0) return common::Error("invalid sample rate");
    QUORVEL_ASSIGN_OR_RETURN(std::vector<float> resampled,
                             resample_request_to_16k(samples, sample_rate));
    if (!state.activeSession) {
        return common::Error("push_audio_chunk requires an active session.");
    }
    StreamingSession& session = *state.activeSession;
    forget_stale_detector_progress(session);
    session.receivedSamples += resampled.size();
    session.buffer.insert(session.buffer.end(), resampled.begin(), resampled.end());

    chunk_session_audio(session);
    // Also runs when the chunker has just given up its detector.
    cut_fixed_length_chunks(session);
    emit_preview_chunk(session);

    QUORVEL_TRY(dispatch_streaming_jobs(state, work));
    return collect_streaming_results(state, work);
}

}  // namespace quorvel::stt

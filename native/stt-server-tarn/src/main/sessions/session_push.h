#pragma once

#include <span>
#include <vector>

#include "main/protocol/transcription_segment.h"
#include "main/sessions/backend_state.h"
#include "main/sessions/streaming_work.h"
#include "quorvel/common/result.h"

namespace quorvel::stt {

// push_audio_chunk: resamples the samples into the active session, cuts and
// previews, dispatches the queued jobs and returns the segments of every
// result collected meanwhile.
common::Result<std::vector<TranscriptionSegment>> push_session_audio(BackendState& state,
                                                                     StreamingWork& work,
                                                                     std::span<const float> samples,
                                                                     double sample_rate);

}  // namespace quorvel::stt

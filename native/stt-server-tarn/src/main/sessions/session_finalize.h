#pragma once

#include <string>
#include <vector>

#include "main/protocol/transcription_segment.h"
#include "main/sessions/backend_state.h"
#include "main/sessions/streaming_work.h"
#include "quorvel/common/result.h"

namespace quorvel::stt {

// finalize_session: queues the rest of the buffer as the last chunk, waits
// for every running job of the session and ends it. On failure the session
// stays active and the segments gathered so far are not returned.
common::Result<std::vector<TranscriptionSegment>> finalize_streaming_session(
    BackendState& state, StreamingWork& work, const std::string& session_id);

}  // namespace quorvel::stt

#pragma once

#include <cstdint>

#include "main/streaming_session.h"

namespace quorvel::stt {

// Minimum buffer, and minimum growth since the last preview, for a preview.
inline constexpr uint64_t PREVIEW_MIN_NEW_SAMPLES = 24000;

// Queues a preview of the whole buffer when previews are wanted, nothing is
// queued or running, the detector has heard speech and the buffer has grown
// enough. At most one preview per call.
void emit_preview_chunk(StreamingSession& session);

}  // namespace quorvel::stt

#pragma once

#include <vector>

#include "main/protocol/response_envelope.h"
#include "main/sessions/backend_state.h"
#include "main/sessions/streaming_work.h"

namespace quorvel::stt {

// Id of the event envelopes produced between requests.
inline constexpr const char* STREAMING_EVENTS_ID = "streaming-events";

// poll_events of both backends: the events of every outcome finished since
// the last call. A failure becomes an error event and does not stop the rest;
// failures of a session that has ended are passed over.
std::vector<ResponseEnvelope> poll_streaming_events(BackendState& state, StreamingWork& work);

}  // namespace quorvel::stt

#pragma once

#include <optional>
#include <string>
#include <vector>

#include "main/protocol/request_envelope.h"
#include "main/protocol/response_envelope.h"
#include "main/protocol/transcription_segment.h"
#include "main/sessions/backend_state.h"

namespace quorvel::stt {

// The events written after a command's response.
std::vector<ResponseEnvelope> build_command_events(const RequestEnvelope& request,
                                                   const ResponseEnvelope& response,
                                                   const BackendState& state);

// One segment event per segment, then one progress event; nothing for an
// empty batch. Progress counts come from the active session, if any.
std::vector<ResponseEnvelope> build_segment_events(
    const std::string& id, const std::optional<std::string>& session_id,
    const std::vector<TranscriptionSegment>& segments, const BackendState& state);

}  // namespace quorvel::stt

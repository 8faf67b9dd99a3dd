#pragma once

#include <vector>

#include "main/commands/backend_work.h"
#include "main/protocol/request_envelope.h"
#include "main/protocol/response_envelope.h"
#include "main/sessions/backend_state.h"

namespace quorvel::stt {

// Validates and runs one request against the backend's state, with the
// backend's own work steps. Returns the response followed by the command's
// events; every failure becomes an error response and an error event.
std::vector<ResponseEnvelope> handle_request(BackendState& state, BackendWork& work,
                                             const RequestEnvelope& request);

}  // namespace quorvel::stt

#pragma once

#include <vector>

#include "main/backend_state.h"
#include "main/backend_work.h"
#include "main/request_envelope.h"
#include "main/response_envelope.h"

namespace quorvel::stt {

// Validates and runs one request against the backend's state, with the
// backend's own work steps. Returns the response followed by the command's
// events; every failure becomes an error response and an error event.
std::vector<ResponseEnvelope> handle_request(BackendState& state, BackendWork& work,
                                             const RequestEnvelope& request);

}  // namespace quorvel::stt

#pragma once

#include <vector>

#include "main/protocol/request_envelope.h"
#include "main/protocol/response_envelope.h"

namespace quorvel::stt {

// One of the two backends a server run uses; owned by the request loop and
// touched only from the main thread.
class SttBackend {
public:
    virtual ~SttBackend() = default;

    // The request's response first, then the events the command produced.
    // Never empty; failures become envelopes.
    virtual std::vector<ResponseEnvelope> handle_request(const RequestEnvelope& request) = 0;

    // Events (id "streaming-events") of streaming work finished since the
    // last call; usually empty.
    virtual std::vector<ResponseEnvelope> poll_events() = 0;
};

}  // namespace quorvel::stt

#pragma once

#include <optional>

#include "main/response_envelope.h"
#include "quorvel/common/channel.h"
#include "quorvel/common/error.h"

namespace quorvel::stt {

// One item from the worker-response reader thread: a decoded envelope, or
// the error of a frame that could not be read or decoded.
struct WorkerMessage {
    std::optional<ResponseEnvelope> envelope;
    common::Error error;  // meaningful when `envelope` is empty
};

using WorkerSender = common::ChannelSender<WorkerMessage>;
using WorkerReceiver = common::ChannelReceiver<WorkerMessage>;

}  // namespace quorvel::stt

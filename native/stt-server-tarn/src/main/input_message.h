#pragma once

#include "main/request_envelope.h"
#include "quorvel/common/channel.h"
#include "quorvel/common/error.h"

namespace quorvel::stt {

// One item from the request reader thread to the main loop.
struct InputMessage {
    enum class Kind { Request, ReadError, EndOfInput };
    Kind kind = Kind::EndOfInput;
    RequestEnvelope request;  // for Request
    common::Error error;      // for ReadError
};

using InputSender = common::ChannelSender<InputMessage>;
using InputReceiver = common::ChannelReceiver<InputMessage>;

}  // namespace quorvel::stt

#pragma once

#include <optional>
#include <vector>

#include "main/protocol/request_envelope.h"
#include "main/protocol/response_envelope.h"
#include "quorvel/common/byte_stream.h"
#include "quorvel/common/channel.h"
#include "quorvel/common/error.h"
#include "quorvel/common/result.h"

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

// One item from the worker-response reader thread: a decoded envelope, or
// the error of a frame that could not be read or decoded.
struct WorkerMessage {
    std::optional<ResponseEnvelope> envelope;
    common::Error error;  // meaningful when `envelope` is empty
};

using WorkerSender = common::ChannelSender<WorkerMessage>;
using WorkerReceiver = common::ChannelReceiver<WorkerMessage>;

// Thread body of the server's request reader: sends one InputMessage per
// frame, stops at the end of input or at the first bad frame.
void read_request_frames(common::ByteReader& input, InputSender sender);

// Thread body of the parent's worker-response reader. Goes on after a bad
// payload; stops after an over-limit length or at the end of the stream,
// closing the channel by dropping the sender.
void read_worker_response_frames(common::ByteReader& input, WorkerSender sender);

// Writes one frame per envelope, flushing after each; stops at the first
// failure.
common::Status write_response_frames(common::ByteWriter& output,
                                     const std::vector<ResponseEnvelope>& envelopes);

// Writes one already-serialised request object as a frame to the worker.
common::Status write_worker_frame(common::ByteWriter& output, std::string_view payload);

}  // namespace quorvel::stt

#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "main/protocol/request_envelope.h"
#include "main/protocol/response_envelope.h"
#include "quorvel/common/byte_stream.h"
#include "quorvel/common/channel.h"
#include "quorvel/common/error.h"
#include "quorvel/common/frame_codec.h"
#include "quorvel/common/result.h"

namespace quorvel::stt {

// The frame limit between the server and its own worker child, both ways.
// The relay of a client's request writes each sample as the shortest decimal
// of its 64-bit widening: at most 24 characters ("-0.0000" and 17 digits),
// and 19 for a sample the client wrote in 3 ("0.1" becomes
// "0.10000000149011612"); client forms of 1 or 2 characters are integers,
// which only gain ".0". With its comma a sample thus grows at most five
// times, and strings never grow, so the relay of any request within the
// client's limit fits in five times that limit, plus a fixed room for the
// members the relay always writes in full (the configuration's nine keys,
// the id, the rate and the start time) where a client may leave them out or
// send a record as an array.
inline constexpr uint32_t STT_WORKER_SAMPLE_FORM_GROWTH = 5;
inline constexpr uint32_t STT_WORKER_SAMPLE_MAX_CHARACTERS = 24;
inline constexpr uint32_t STT_WORKER_FRAME_FIXED_ROOM_BYTES = 64 * 1024;
inline constexpr uint32_t STT_WORKER_FRAME_MAX_BYTES =
    STT_WORKER_SAMPLE_FORM_GROWTH * common::STT_FRAME_MAX_BYTES + STT_WORKER_FRAME_FIXED_ROOM_BYTES;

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
// frame, stops at the end of input or at the first bad frame. The worker
// child reads its parent's requests with STT_WORKER_FRAME_MAX_BYTES.
// Returns the kind of the last message: EndOfInput or ReadError, or Request
// when the receiver was gone.
InputMessage::Kind read_request_frames(common::ByteReader& input, InputSender sender,
                                       uint32_t max_bytes = common::STT_FRAME_MAX_BYTES);

// Thread body of the parent's worker-response reader. Stops at the end of the
// stream, and after the first frame it cannot read or decode (an over-limit
// length, STT_WORKER_FRAME_MAX_BYTES, included), which it sends as an error
// first; it closes the channel by dropping the sender.
void read_worker_response_frames(common::ByteReader& input, WorkerSender sender);

// Writes one frame per envelope, flushing after each; stops at the first
// failure.
common::Status write_response_frames(common::ByteWriter& output,
                                     const std::vector<ResponseEnvelope>& envelopes,
                                     uint32_t max_bytes = common::STT_FRAME_MAX_BYTES);

// Writes one already-serialised request object as a frame to the worker,
// within STT_WORKER_FRAME_MAX_BYTES.
common::Status write_worker_frame(common::ByteWriter& output, std::string_view payload);

}  // namespace quorvel::stt

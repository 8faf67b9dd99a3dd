/*
 * Moves messages between byte streams and channels as length-limited frames. The two readers loop
 * over frames, decode each payload into an envelope and send it on, until the input ends, a frame
 * turns out bad or the receiver is gone. Each takes its sender by value, so the sender goes away
 * when the loop returns. The writers go the other way, from envelopes or a ready payload to
 * frames, and hand the first failure back to the caller.
 */
#include "main/protocol/stt_frames.h"

#include <string>

#include "quorvel/common/frame_codec.h"

namespace quorvel::stt {

using common::FrameRead;

InputMessage::Kind read_request_frames(common::ByteReader& input, InputSender sender,
                                       uint32_t max_bytes) {
    for (;;) {
        FrameRead frame = common::read_frame(input, max_bytes);
        InputMessage message;
        switch (frame.kind) {
            case FrameRead::Kind::EndOfInput:
                message.kind = InputMessage::Kind::EndOfInput;
                // The result of this send is ignored, as it is for the errors below: the loop ends
                // whether or not anyone still listens.
                sender.send(std::move(message));
                return InputMessage::Kind::EndOfInput;
            case FrameRead::Kind::TooLarge:
            case FrameRead::Kind::InputError:
                message.kind = InputMessage::Kind::ReadError;
                message.error = std::move(frame.error);
                sender.send(std::move(message));
                return InputMessage::Kind::ReadError;
            case FrameRead::Kind::Frame: {
                auto request = read_request_envelope(frame.payload);
                if (!request.ok()) {
                    message.kind = InputMessage::Kind::ReadError;
                    message.error = std::move(request).error().context("invalid request JSON");
                    sender.send(std::move(message));
                    return InputMessage::Kind::ReadError;
                }
                message.kind = InputMessage::Kind::Request;
                message.request = std::move(request).value();
                // A failed send means the receiver is gone, so reading on would serve nobody. This
                // is the one path that returns Request.
                if (!sender.send(std::move(message))) return InputMessage::Kind::Request;
                break;
            }
        }
    }
}

void read_worker_response_frames(common::ByteReader& input, WorkerSender sender) {
    for (;;) {
        FrameRead frame = common::read_frame(input, STT_WORKER_FRAME_MAX_BYTES);
        WorkerMessage message;
        switch (frame.kind) {
            case FrameRead::Kind::EndOfInput:
                // A clean end sends no message; the receiver sees it as a disconnected channel.
                return;
            case FrameRead::Kind::TooLarge:
            case FrameRead::Kind::InputError:
                message.error = std::move(frame.error);
                break;
            case FrameRead::Kind::Frame: {
                auto envelope = read_response_envelope(frame.payload);
                if (envelope.ok()) {
                    message.envelope = std::move(envelope).value();
                } else {
                    message.error =
                        std::move(envelope).error().context("invalid STT worker response JSON");
                }
                break;
            }
        }
        // Must be taken before the next line moves the message away.
        const bool broken = !message.envelope.has_value();
        if (!sender.send(std::move(message))) return;
        // A reply that cannot be read answers a request nobody can name, so
        // no later reply can be matched with certainty: the worker counts as
        // ended, and whoever waits on it learns so instead of waiting on.
        if (broken) return;
    }
}

common::Status write_response_frames(common::ByteWriter& output,
                                     const std::vector<ResponseEnvelope>& envelopes,
                                     uint32_t max_bytes) {
    std::string payload;
    for (const ResponseEnvelope& envelope : envelopes) {
        payload.clear();
        write_response_envelope(envelope, payload);
        QUORVEL_TRY(common::write_frame(output, payload, max_bytes));
        // Flushed inside the loop, so a failure at the third envelope leaves the first two already
        // written out.
        QUORVEL_TRY(output.flush());
    }
    return {};
}

common::Status write_worker_frame(common::ByteWriter& output, std::string_view payload) {
    // Unlike write_response_frames, this does not flush; a caller with a buffering writer has to
    // do so itself.
    return common::write_frame(output, payload, STT_WORKER_FRAME_MAX_BYTES);
}

}  // namespace quorvel::stt

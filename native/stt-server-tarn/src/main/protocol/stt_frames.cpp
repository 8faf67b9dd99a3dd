#include "main/protocol/stt_frames.h"

#include <string>

#include "quorvel/common/frame_codec.h"

namespace quorvel::stt {

using common::FrameRead;

void read_request_frames(common::ByteReader& input, InputSender sender, uint32_t max_bytes) {
    for (;;) {
        FrameRead frame = common::read_frame(input, max_bytes);
        InputMessage message;
        switch (frame.kind) {
            case FrameRead::Kind::EndOfInput:
                message.kind = InputMessage::Kind::EndOfInput;
                sender.send(std::move(message));
                return;
            case FrameRead::Kind::TooLarge:
            case FrameRead::Kind::InputError:
                message.kind = InputMessage::Kind::ReadError;
                message.error = std::move(frame.error);
                sender.send(std::move(message));
                return;
            case FrameRead::Kind::Frame: {
                auto request = read_request_envelope(frame.payload);
                if (!request.ok()) {
                    message.kind = InputMessage::Kind::ReadError;
                    message.error = std::move(request).error().context("invalid request JSON");
                    sender.send(std::move(message));
                    return;
                }
                message.kind = InputMessage::Kind::Request;
                message.request = std::move(request).value();
                if (!sender.send(std::move(message))) return;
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
                return;
            case FrameRead::Kind::TooLarge:
                // The announced payload was not consumed: the stream can no
                // longer be followed.
                message.error = std::move(frame.error);
                sender.send(std::move(message));
                return;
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
        if (!sender.send(std::move(message))) return;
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
        QUORVEL_TRY(output.flush());
    }
    return {};
}

common::Status write_worker_frame(common::ByteWriter& output, std::string_view payload) {
    return common::write_frame(output, payload, STT_WORKER_FRAME_MAX_BYTES);
}

}  // namespace quorvel::stt

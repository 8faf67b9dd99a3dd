// Arbitrary bytes on the server's standard input, delivered in bursts of
// varying size. The request reader must deliver exactly what slicing the
// bytes by hand gives: each complete frame's request in order, then one
// end-of-input or read-error message, and nothing after it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "main/protocol/request_envelope.h"
#include "main/protocol/stt_frames.h"
#include "memory_streams.h"
#include "quorvel/common/channel.h"
#include "quorvel/common/frame_codec.h"

using namespace quorvel;

namespace {

// Whether `message` is the error text the reader should end with.
bool ends_with_error(const stt::InputMessage& message, std::string_view text) {
    return message.kind == stt::InputMessage::Kind::ReadError &&
           message.error.chain_text().rfind(text, 0) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::PiecewiseReader raw({data, size});
    // A small buffer, so that both buffered and pass-through reads happen.
    common::BufferedReader buffered(raw, 16);
    auto [sender, receiver] = common::make_channel<stt::InputMessage>();
    stt::read_request_frames(buffered, std::move(sender));

    size_t offset = 0;
    for (;;) {
        stt::InputMessage message;
        FUZZ_CHECK(receiver.try_receive(message) == common::ReceiveStatus::Received);
        if (size - offset < 4) {
            FUZZ_CHECK(message.kind == stt::InputMessage::Kind::EndOfInput);
            break;
        }
        const uint32_t length = uint32_t(data[offset]) << 24 | uint32_t(data[offset + 1]) << 16 |
                                uint32_t(data[offset + 2]) << 8 | uint32_t(data[offset + 3]);
        offset += 4;
        if (length > common::STT_FRAME_MAX_BYTES) {
            FUZZ_CHECK(ends_with_error(message, "frame too large: "));
            break;
        }
        if (size - offset < length) {
            FUZZ_CHECK(ends_with_error(message, "failed to fill whole buffer"));
            break;
        }
        auto request =
            stt::read_request_envelope({reinterpret_cast<const char*>(data + offset), length});
        offset += length;
        if (!request.ok()) {
            FUZZ_CHECK(
                ends_with_error(message, "invalid request JSON: " + request.error().chain_text()));
            break;
        }
        FUZZ_CHECK(message.kind == stt::InputMessage::Kind::Request);
        FUZZ_CHECK(message.request == *request);
    }
    // The reader returned after its last message and dropped its sender.
    stt::InputMessage extra;
    FUZZ_CHECK(receiver.try_receive(extra) == common::ReceiveStatus::Disconnected);
    return 0;
}

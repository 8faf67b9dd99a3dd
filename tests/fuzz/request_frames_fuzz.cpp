// Arbitrary bytes on the server's standard input: the request reader must
// deliver complete requests in order and end with exactly one end-of-input
// or read-error message, whatever the stream holds.
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "main/input_message.h"
#include "main/stt_frames.h"
#include "memory_streams.h"
#include "quorvel/common/channel.h"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::PiecewiseReader raw({data, size});
    // A small buffer, so that both buffered and pass-through reads happen.
    common::BufferedReader buffered(raw, 16);
    auto [sender, receiver] = common::make_channel<stt::InputMessage>();
    stt::read_request_frames(buffered, std::move(sender));

    stt::InputMessage message;
    bool ended = false;
    while (receiver.try_receive(message) == common::ReceiveStatus::Received) {
        FUZZ_CHECK(!ended);  // nothing may follow the last message
        switch (message.kind) {
            case stt::InputMessage::Kind::Request:
                break;
            case stt::InputMessage::Kind::ReadError:
                FUZZ_CHECK(!message.error.chain_text().empty());
                ended = true;
                break;
            case stt::InputMessage::Kind::EndOfInput:
                ended = true;
                break;
        }
    }
    FUZZ_CHECK(ended);
    return 0;
}

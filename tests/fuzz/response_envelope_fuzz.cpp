// Worker replies: any payload the response reader accepts must write back
// to a payload that reads as the same envelope, and the worker-response
// reader must follow any byte stream to its end.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "main/protocol/response_envelope.h"
#include "main/protocol/stt_frames.h"
#include "memory_streams.h"
#include "quorvel/common/channel.h"
#include "quorvel/common/frame_codec.h"

using namespace quorvel;

namespace {

void check_round_trip(std::string_view payload) {
    auto envelope = stt::read_response_envelope(payload);
    if (!envelope.ok()) {
        FUZZ_CHECK(!envelope.error().chain_text().empty());
        return;
    }
    std::string written;
    stt::write_response_envelope(*envelope, written);
    auto again = stt::read_response_envelope(written);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(*again == *envelope);
    std::string rewritten;
    stt::write_response_envelope(*again, rewritten);
    FUZZ_CHECK(rewritten == written);

    // The frame writer carries the same bytes.
    fuzz::StringWriter out;
    if (stt::write_response_frames(out, {*envelope}).ok()) {
        fuzz::PiecewiseReader in(
            {reinterpret_cast<const uint8_t*>(out.text.data()), out.text.size()});
        common::FrameRead frame = common::read_frame(in);
        FUZZ_CHECK(frame.kind == common::FrameRead::Kind::Frame);
        FUZZ_CHECK(frame.payload == written);
    }
}

void check_worker_stream(const uint8_t* data, size_t size) {
    fuzz::PiecewiseReader raw({data, size});
    auto [sender, receiver] = common::make_channel<stt::WorkerMessage>();
    stt::read_worker_response_frames(raw, std::move(sender));
    stt::WorkerMessage message;
    size_t messages = 0;
    while (receiver.try_receive(message) == common::ReceiveStatus::Received) ++messages;
    // Every message needs at least its 4 length bytes.
    FUZZ_CHECK(messages <= size / 4 + 1);
    // The reader dropped its sender when it returned.
    FUZZ_CHECK(receiver.try_receive(message) == common::ReceiveStatus::Disconnected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    check_round_trip({reinterpret_cast<const char*>(data), size});
    check_worker_stream(data, size);
    return 0;
}

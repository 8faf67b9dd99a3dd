/*
 * Runs the worker response reader over a real pipe and checks what comes out of the channel. The
 * helpers build the bytes as a worker would send them: a serialised reply with its encoded length
 * in front. Everything happens on one thread in sequence: write, close, read to the end, then
 * receive.
 */
#include "main/protocol/stt_frames.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "quorvel/common/fd_io.h"
#include "quorvel/common/unique_fd.h"

namespace quorvel::stt {
namespace {

std::string reply_payload(const std::string& id) {
    ResponseEnvelope envelope;
    envelope.id = id;
    envelope.success = true;
    std::string payload;
    write_response_envelope(envelope, payload);
    return payload;
}

std::string frame(const std::string& payload) {
    const auto length = common::encode_frame_length(static_cast<uint32_t>(payload.size()));
    return std::string(length.begin(), length.end()) + payload;
}

// After a reply it cannot decode, the reader cannot tell which request any
// later reply answers: it reports the broken one and stops, so that whoever
// waits on the worker learns that it is gone.
TEST(WorkerResponseFrames, StopAfterTheFirstUndecodableReply) {
    // The middle payload has a correct length but is not JSON, so decoding fails and not framing.
    // The reply after it is valid and must still not be delivered.
    const std::string bytes =
        frame(reply_payload("worker-1")) + frame("abc") + frame(reply_payload("worker-2"));
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    common::UniqueFd read_end(fds[0]);
    {
        // Closed at the end of this block, so a reader that went past the bad frame would meet the
        // end of the stream and not block.
        common::UniqueFd write_end(fds[1]);
        ASSERT_TRUE(
            common::write_all(write_end.get(),
                              std::span<const uint8_t>(
                                  reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))
                .ok());
    }
    common::FdReader reader(std::move(read_end));
    auto [sender, receiver] = common::make_channel<WorkerMessage>();
    read_worker_response_frames(reader, std::move(sender));

    WorkerMessage message;
    ASSERT_EQ(receiver.try_receive(message), common::ReceiveStatus::Received);
    ASSERT_TRUE(message.envelope.has_value());
    EXPECT_EQ(message.envelope->id, "worker-1");
    // Reset, so that the first reply's envelope cannot linger into the next checks.
    message = WorkerMessage{};
    ASSERT_EQ(receiver.try_receive(message), common::ReceiveStatus::Received);
    EXPECT_FALSE(message.envelope.has_value());
    EXPECT_EQ(message.error.chain_text(),
              "invalid STT worker response JSON: expected value at line 1 column 1");
    // Disconnected, and not a third message, shows both that "worker-2" was dropped and that the
    // sender is gone.
    EXPECT_EQ(receiver.try_receive(message), common::ReceiveStatus::Disconnected);
}

}  // namespace
}  // namespace quorvel::stt

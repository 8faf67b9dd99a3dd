/*
 * Runs the server's request loop over two file descriptors. A detached thread reads frames and
 * sends them through a channel; the calling thread receives them, passes each request to the
 * backend and writes the responses. Only the calling thread touches the backend and the output, so
 * neither needs a lock here. Waiting with a deadline lets backend events go out even when no
 * request arrives.
 */
#include "main/server/server_loop.h"

#include <chrono>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "main/protocol/stt_frames.h"
#include "quorvel/common/byte_stream.h"

namespace quorvel::stt {

namespace {

// What the detached reader thread owns: a buffered reader over the input.
struct RequestInput {
    explicit RequestInput(int fd) : raw(fd), buffered(raw) {}
    // Must be declared before the buffered reader, which is built over it: members are constructed
    // in declaration order and destroyed in reverse.
    common::FdReader raw;
    common::BufferedReader buffered;
};

void append(std::vector<ResponseEnvelope>& to, std::vector<ResponseEnvelope> from) {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

common::Status serve(SttBackend& backend, InputReceiver& receiver, common::ByteWriter& output,
                     uint32_t frame_max_bytes) {
    auto write = [&](const std::vector<ResponseEnvelope>& envelopes) {
        return write_response_frames(output, envelopes, frame_max_bytes);
    };
    for (;;) {
        // Set afresh on each pass, so a steady flow of requests can keep the timeout from
        // occurring; events are then polled with each request instead.
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::milliseconds(STT_POLL_INTERVAL_MILLISECONDS);
        InputMessage message;
        const common::ReceiveStatus status = receiver.receive_until(deadline, message);
        if (status == common::ReceiveStatus::TimedOut) {
            QUORVEL_TRY(write(backend.poll_events()));
            continue;
        }
        // A channel closed without an end-of-input message is treated like a normal end: the last
        // events are written and their write status is the result.
        if (status == common::ReceiveStatus::Disconnected ||
            message.kind == InputMessage::Kind::EndOfInput) {
            return write(backend.poll_events());
        }
        if (message.kind == InputMessage::Kind::ReadError) return std::move(message.error);

        // Polled before the request is handled, so that events already waiting are written ahead
        // of its answer.
        std::vector<ResponseEnvelope> envelopes = backend.poll_events();
        std::vector<ResponseEnvelope> answer = backend.handle_request(message.request);
        // Worked out before the answer is moved from. A shutdown the backend refuses leaves the
        // loop running, and a successful one ends it only after its answer is written.
        const bool shutdown_succeeded =
            message.request.command == "shutdown" && !answer.empty() && answer.front().success;
        append(envelopes, std::move(answer));
        QUORVEL_TRY(write(envelopes));
        if (shutdown_succeeded) return {};
    }
}

}  // namespace

common::Status run_server_loop(std::unique_ptr<SttBackend> backend, int input_fd, int output_fd,
                               ServerLoopOptions options) {
    const uint32_t frame_max_bytes = options.frame_max_bytes;
    common::FdWriter output(output_fd);
    auto [sender, receiver] = common::make_channel<InputMessage>();
    // The reader is never joined: the process may end while it is blocked
    // on a read.
    try {
        // The thread owns its input and sender and has its own copy of the frame limit, so it
        // refers to nothing on this stack frame and can outlive the call.
        std::thread([input = std::make_unique<RequestInput>(input_fd), sender = std::move(sender),
                     frame_max_bytes]() mutable {
            read_request_frames(input->buffered, std::move(sender), frame_max_bytes);
        }).detach();
    } catch (const std::system_error& e) {
        return common::Error(e.what()).context("failed to start the request reader thread");
    }

    // The outcome is kept rather than returned at once, so that the receiver is closed and the
    // backend destroyed after a failure too.
    common::Status outcome = serve(*backend, receiver, output, frame_max_bytes);
    receiver.close();
    backend.reset();
    return outcome;
}

}  // namespace quorvel::stt

/*
 * Drives run_server_loop over real pipes with a scripted backend and checks which frames it writes
 * and how it ends. Requests are framed by hand and written before the loop starts, and its output
 * is read only after it has returned, so both directions must fit in a pipe's buffer or the test
 * hangs. The backend queues one event per accepted request, which makes the interleaving of
 * answers and polls visible in the output.
 */
#include "main/server/server_loop.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "quorvel/common/byte_stream.h"
#include "quorvel/common/frame_codec.h"

namespace quorvel::stt {
namespace {

// Answers every request with a success envelope; a shutdown of another
// version fails. Hands out queued events on the next poll.
class EchoBackend : public SttBackend {
public:
    // The flag is written by the destructor, so it must outlive the backend.
    explicit EchoBackend(std::atomic<bool>* destroyed = nullptr) : destroyed_(destroyed) {}
    ~EchoBackend() override {
        if (destroyed_) *destroyed_ = true;
    }
    std::vector<ResponseEnvelope> handle_request(const RequestEnvelope& request) override {
        if (request.version != LOCAL_STT_PROTOCOL_VERSION) {
            // This event travels with the error instead of through pending_, so a refused request
            // yields two envelopes at once.
            return {new_error_response(request.id, {}, "unsupported_protocol_version", "bad"),
                    event_for(request.id)};
        }
        // Work finished while this request ran shows up on the next poll.
        pending_.push_back(event_for("streaming-events"));
        return {new_ok_response(request.id, {})};
    }
    // The exchange leaves the queue empty, so an event is handed out once.
    std::vector<ResponseEnvelope> poll_events() override { return std::exchange(pending_, {}); }

private:
    static ResponseEnvelope event_for(const std::string& id) {
        SttEvent event;
        event.eventType = SttEventType::Progress;
        return new_event_envelope(id, {}, event);
    }
    std::vector<ResponseEnvelope> pending_;
    std::atomic<bool>* destroyed_;
};

struct Pipe {
    Pipe() { EXPECT_EQ(pipe(fds), 0); }
    ~Pipe() {
        for (int fd : fds)
            if (fd >= 0) close(fd);
    }
    // Storing -1 makes the destructor skip this end; closing the old number again could hit a
    // descriptor that has since reused it.
    void close_read() { close(std::exchange(fds[0], -1)); }
    void close_write() { close(std::exchange(fds[1], -1)); }
    int fds[2];
};

std::string request_frame(int version, const std::string& id, const std::string& command) {
    std::string payload = "{\"version\":" + std::to_string(version) + ",\"id\":\"" + id +
                          "\",\"command\":\"" + command + "\"}";
    // The length prefix is four bytes, high byte first: a 300-byte payload gets 00 00 01 2c.
    uint32_t n = payload.size();
    return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + payload;
}

struct LoopRun {
    common::Status status;
    std::vector<std::string> frames;  // payloads written by the loop
};

// Feeds `input` to a loop over pipes and collects what it writes.
LoopRun run_loop(const std::string& input, bool close_input = true) {
    Pipe in, out;
    EXPECT_EQ(write(in.fds[1], input.data(), input.size()), ssize_t(input.size()));
    if (close_input) in.close_write();
    LoopRun run;
    run.status = run_server_loop(std::make_unique<EchoBackend>(), in.fds[0], out.fds[1]);
    // The test holds this write end itself, so without closing it the reads below would never
    // reach an end of input.
    out.close_write();
    common::FdReader reader(out.fds[0]);
    for (;;) {
        common::FrameRead frame = common::read_frame(reader);
        if (frame.kind != common::FrameRead::Kind::Frame) break;
        run.frames.push_back(frame.payload);
    }
    // Let the detached reader see the end of its input before the pipe goes.
    in.close_write();
    return run;
}

bool has(const std::string& payload, const std::string& part) {
    return payload.find(part) != std::string::npos;
}

TEST(ServerLoop, AnswersInOrderWithEarlierEventsFirstAndStopsAtShutdown) {
    // Each health request queues an event that is written before the next answer: a, event, b,
    // event, s. The event queued by the shutdown and the request after it produce no frame.
    LoopRun run = run_loop(request_frame(4, "a", "health") + request_frame(4, "b", "health") +
                           request_frame(4, "s", "shutdown") + request_frame(4, "late", "health"));
    ASSERT_TRUE(run.status.ok()) << run.status.error().chain_text();
    ASSERT_EQ(run.frames.size(), 5u);
    EXPECT_TRUE(has(run.frames[0], "\"id\":\"a\""));
    EXPECT_TRUE(has(run.frames[1], "\"id\":\"streaming-events\""));
    EXPECT_TRUE(has(run.frames[2], "\"id\":\"b\""));
    EXPECT_TRUE(has(run.frames[3], "\"id\":\"streaming-events\""));
    EXPECT_EQ(run.frames[4],
              "{\"version\":4,\"id\":\"s\",\"success\":true,"
              "\"runtimeState\":{\"preparedModelIdentifier\":null,\"activeSessionID\":null}}");
}

TEST(ServerLoop, FailedShutdownKeepsServing) {
    // Version 3 makes the backend refuse the shutdown, so the loop must go on to the next request.
    LoopRun run = run_loop(request_frame(3, "s", "shutdown") + request_frame(4, "h", "health"));
    ASSERT_TRUE(run.status.ok());
    ASSERT_EQ(run.frames.size(), 4u);  // error, its event, answer, final poll
    EXPECT_TRUE(has(run.frames[0], "\"success\":false"));
    EXPECT_TRUE(has(run.frames[2], "\"id\":\"h\""));
}

TEST(ServerLoop, EndOfInputCases) {
    const std::string good = request_frame(4, "a", "health");
    struct Case {
        std::string input;
        bool ok;
        size_t frames;
        std::string message;
    };
    // The explicit lengths keep the zero bytes, which would otherwise end the literals. Two stray
    // header bytes count as a plain end of input, but a header of 0x64 promises 100 bytes and only
    // 10 follow, which is an error. After an error the final poll is skipped, so only the answer
    // is written and not its event.
    const std::vector<Case> cases = {
        {good, true, 2, ""},
        {good + std::string("\x00\x00", 2), true, 2, ""},
        {good + std::string("\x00\x00\x00\x64", 4) + std::string(10, '{'), false, 1,
         "failed to fill whole buffer"},
        {good + std::string("\x00\x80\x00\x01", 4), false, 1,
         "frame too large: 8388609 bytes (max 8388608)"},
        {good + std::string("\x00\x00\x00\x00", 4), false, 1, "invalid request JSON"},
    };
    for (const Case& c : cases) {
        LoopRun run = run_loop(c.input);
        EXPECT_EQ(run.status.ok(), c.ok) << c.message;
        EXPECT_EQ(run.frames.size(), c.frames) << c.message;
        if (!c.ok) {
            EXPECT_EQ(run.status.error().message(), c.message);
        }
    }
}

TEST(ServerLoop, ClosedOutputEndsWithTheWriteErrorAndDestroysTheBackend) {
    // Writing to a pipe without a reader raises SIGPIPE, which would kill the test process before
    // the write could return its error.
    signal(SIGPIPE, SIG_IGN);
    Pipe in, out;
    out.close_read();
    std::string input = request_frame(4, "a", "health");
    ASSERT_EQ(write(in.fds[1], input.data(), input.size()), ssize_t(input.size()));
    std::atomic<bool> destroyed = false;
    common::Status status =
        run_server_loop(std::make_unique<EchoBackend>(&destroyed), in.fds[0], out.fds[1]);
    in.close_write();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), "Broken pipe (os error 32)");
    EXPECT_TRUE(destroyed);
}

}  // namespace
}  // namespace quorvel::stt

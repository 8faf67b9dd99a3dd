/*
 * Checks the exchange against scripted byte streams and, for deadlines, against a real pipe. The
 * helpers build response frames as JSON text, a reader hands them out and a writer records what
 * was sent, so a test can compare the collected segments, the error chain, the bytes written and
 * the bytes left unread. Unless a test says otherwise the request is `push-1` of session `s`, and
 * frames are told apart by those two ids. The pipe fixture covers waiting, which an in-memory
 * reader that ends at once cannot show.
 */
#include "lib/stt/stt_request_exchange.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/stt/stt_server_process.h"
#include "quorvel/common/deadline_reader.h"
#include "quorvel/common/frame_codec.h"
#include "quorvel/common/unique_fd.h"

namespace quorvel::host {
namespace {

namespace testing_support {

// The server's side of the pipe: frames waiting to be read, handed out in
// small pieces the way a pipe delivers them.
class ScriptedResponses : public common::ByteReader {
public:
    explicit ScriptedResponses(std::string bytes) : bytes_(std::move(bytes)) {}
    common::Result<size_t> read_some(std::span<char> buffer) override {
        // Applies once all the bytes have been handed out; without the flag the same point returns
        // 0, which means end of stream.
        if (offset_ == bytes_.size() && fail_at_end_) return common::Error("Input/output error");
        // May return fewer bytes than asked for, so a reader has to loop. `offset_` never passes
        // the size, so the subtraction does not wrap.
        const size_t n = std::min({buffer.size(), size_t{4093}, bytes_.size() - offset_});
        std::memcpy(buffer.data(), bytes_.data() + offset_, n);
        offset_ += n;
        return n;
    }
    size_t unread() const { return bytes_.size() - offset_; }
    void fail_at_end() { fail_at_end_ = true; }

private:
    std::string bytes_;
    size_t offset_ = 0;
    bool fail_at_end_ = false;
};

class RecordedRequests : public common::ByteWriter {
public:
    common::Result<size_t> write_some(std::span<const char> bytes) override {
        if (broken) return common::Error("Broken pipe (os error 32)");
        ++writes;
        text.append(bytes.data(), bytes.size());
        return bytes.size();
    }
    std::string text;
    int writes = 0;
    bool broken = false;
};

// The header comes from the same codec the exchange uses, so its byte order is pinned by the
// literal header bytes in the failure and limit tests, not here.
std::string frame(const std::string& payload) {
    const auto header = common::encode_frame_length(static_cast<uint32_t>(payload.size()));
    return std::string(header.data(), header.size()) + payload;
}

std::string segment_json(const std::string& id, bool preview) {
    return "{\"id\":\"" + id + "\",\"sessionID\":\"s\",\"chunkID\":\"s:chunk:0\",\"eventType\":\"" +
           (preview ? "partial_segment" : "final_segment") +
           "\",\"retryState\":\"completed\",\"startTimeSeconds\":0.5,\"endTimeSeconds\":1.0,"
           "\"text\":\"" +
           id + " text\",\"isPreview\":" + (preview ? "true" : "false") + "}";
}

// `members` goes in front of `runtimeState`, so when it is not empty it has to end with a comma.
std::string envelope(const std::string& id, const std::string& members, int version = 4) {
    return frame("{\"version\":" + std::to_string(version) + ",\"id\":\"" + id +
                 "\",\"success\":true," + members +
                 "\"runtimeState\":{\"preparedModelIdentifier\":null,\"activeSessionID\":null}}");
}

std::string streamed(const std::string& segment_id, bool preview) {
    return envelope(
        "streaming-events",
        "\"event\":{\"eventType\":\"" + std::string(preview ? "partial_segment" : "final_segment") +
            "\",\"sessionID\":\"s\",\"segment\":" + segment_json(segment_id, preview) + "},");
}

}  // namespace testing_support

using namespace testing_support;

// Builds an equal request on each call, so a test can serialize a second one to know what the
// first should have sent.
LocalSTTRequest push_request() {
    LocalSTTRequest request;
    request.id = "push-1";
    request.command = "push_audio_chunk";
    request.sessionID = "s";
    request.pcmSamples = std::vector<float>{0.5f};
    request.sampleRate = 48000.0;
    return request;
}

TEST(SendSttRequest, CollectsStreamedSegmentsBeforeTheReplysOwnAndDropsStaleFrames) {
    // An event without a segment: it is read and adds nothing to the result.
    const std::string progress_only = envelope(
        "streaming-events",
        "\"event\":{\"eventType\":\"progress\",\"progress\":{\"completedSegmentCount\":1}},");
    const std::string earlier_command_event =
        envelope("start-0", "\"event\":{\"eventType\":\"session_finished\",\"sessionID\":\"s\"},");
    // Has the request's id and even a segment, but an event too, so it is not taken as the reply
    // and `dropped` must not appear among the ids.
    const std::string own_error_event =
        envelope("push-1", "\"event\":{\"eventType\":\"final_segment\",\"segment\":" +
                               segment_json("dropped", false) + "},");
    const std::string reply =
        envelope("push-1", "\"segments\":[" + segment_json("own", false) + "],");
    const std::string after_reply = streamed("later", false);
    // In this order streamed segments lie on both sides of frames that are to be dropped, and one
    // more follows the reply.
    ScriptedResponses responses(earlier_command_event + streamed("first", true) + progress_only +
                                own_error_event + streamed("second", false) + reply + after_reply);
    RecordedRequests requests;

    auto answer = send_stt_request(requests, responses, push_request());
    ASSERT_TRUE(answer.ok()) << answer.error().chain_text();

    std::string expected_json;
    // The expected JSON comes from the same serializer, so this checks the framing and not the
    // JSON itself.
    write_local_stt_request(expected_json, push_request());
    EXPECT_EQ(requests.text, frame(expected_json));
    EXPECT_EQ(requests.writes, 1);

    std::vector<std::string> ids;
    for (const LocalSTTSegment& segment : *answer->segments) ids.push_back(segment.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"first", "second", "own"}));
    // The exchange stops at its reply; reading on would take a segment that belongs to whatever is
    // read next.
    EXPECT_EQ(responses.unread(), after_reply.size());

    const std::vector<TranscriptSegment> converted = convert_stt_segments(*answer->segments);
    ASSERT_EQ(converted.size(), 3u);
    EXPECT_EQ(converted[0].id, "first");
    EXPECT_TRUE(converted[0].isPreview);
    EXPECT_EQ(converted[2].text, "own text");
    EXPECT_EQ(converted[2].sessionID, "s");
    EXPECT_EQ(converted[2].chunkID, "s:chunk:0");
    EXPECT_EQ(converted[2].eventType, "final_segment");
    EXPECT_EQ(converted[2].retryState, "completed");
    EXPECT_EQ(converted[2].startTimeSeconds, 0.5);
    EXPECT_EQ(converted[2].endTimeSeconds, 1.0);
    EXPECT_FALSE(converted[2].source || converted[2].speakerId || converted[2].speakerLabel);

    // A reply without segments still carries what was streamed.
    ScriptedResponses bare(streamed("only", false) + envelope("push-1", ""));
    // This envelope has no `segments` member, so the single entry can come from the streamed frame
    // alone.
    auto bare_answer = send_stt_request(requests, bare, push_request());
    ASSERT_TRUE(bare_answer.ok());
    ASSERT_EQ(bare_answer->segments->size(), 1u);
    EXPECT_EQ(bare_answer->segments->front().id, "only");
}

TEST(SendSttRequest, ReportsEachWayTheServerCanFail) {
    // Two of the four header bytes, so the read fails inside the header and gets its context.
    const std::string header_only = frame("{}").substr(0, 2);
    // The header announces 100 bytes but 10 follow (14 - 4), so the payload read fails, without
    // the context of a header read.
    const std::string truncated = frame(std::string(100, ' ')).substr(0, 14);
    // Big-endian 0x00800001, which is 8388609, one above the limit. The explicit count keeps the
    // leading zero byte, at which a plain C string would end.
    const std::string too_large("\x00\x80\x00\x01", 4);
    struct Case {
        std::string responses;
        std::string message;
    };
    // The message is the whole chain, outer context first. In the first version case a good
    // streamed frame comes before the mismatch, and the mismatched frame has no event, so it would
    // be skipped if the version were not checked first.
    const std::vector<Case> cases{
        {"", "local STT server did not return a response frame: failed to fill whole buffer"},
        {header_only,
         "local STT server did not return a response frame: failed to fill whole buffer"},
        {frame(""),
         "local STT server returned invalid JSON: EOF while parsing a value at line 1 column 0"},
        {too_large + "{}", "local STT response frame too large: 8388609 bytes."},
        {truncated, "failed to fill whole buffer"},
        {streamed("stale", false) + envelope("streaming-events", "", 3) + envelope("push-1", ""),
         "Local STT server protocol mismatch: expected 4, got 3."},
        {envelope("other", "", 3), "Local STT server protocol mismatch: expected 4, got 3."},
        {frame("{\"version\":4,\"id\":\"push-1\",\"success\":false}"),
         "Local transcription failed; recording was still saved. unknown local STT error"},
        {frame("{\"version\":4,\"id\":\"push-1\",\"success\":false,\"error\":{\"code\":\"runtime_"
               "error\",\"message\":\"invalid sample rate\"}}"),
         "Local transcription failed; recording was still saved. runtime_error: invalid sample "
         "rate"},
    };
    for (const Case& c : cases) {
        ScriptedResponses responses(c.responses);
        RecordedRequests requests;
        auto answer = send_stt_request(requests, responses, push_request());
        ASSERT_FALSE(answer.ok()) << c.message;
        EXPECT_EQ(answer.error().chain_text(), c.message);
    }

    ScriptedResponses failing("");
    failing.fail_at_end();
    RecordedRequests requests;
    auto read_error = send_stt_request(requests, failing, push_request());
    ASSERT_FALSE(read_error.ok());
    EXPECT_EQ(read_error.error().chain_text(),
              "local STT server did not return a response frame: Input/output error");

    // A good reply is waiting, yet the write failure has to end the exchange before anything is
    // read.
    requests.broken = true;
    ScriptedResponses unread(envelope("push-1", ""));
    auto write_error = send_stt_request(requests, unread, push_request());
    ASSERT_FALSE(write_error.ok());
    EXPECT_EQ(write_error.error().chain_text(), "Broken pipe (os error 32)");
}

// The worker's job failures reach the host only as error events between
// requests; one of the request's own session fails the exchange, any other
// is dropped like every event.
TEST(SendSttRequest, AnErrorEventOfTheRequestsOwnSessionFailsTheExchange) {
    // Both member strings bring their own leading comma, so an empty one leaves the member out and
    // the JSON stays valid.
    const auto error_event = [](const std::string& id, const std::string& session_member,
                                const std::string& error_member) {
        return envelope(
            id, "\"event\":{\"eventType\":\"error\"" + session_member + error_member + "},");
    };
    const std::string model_error =
        R"(,"error":{"code":"runtime_error","message":"failed to load whisper model at /m"})";
    const std::string own = R"(,"sessionID":"s")";
    const std::string reply = envelope("push-1", "\"segments\":[],");
    struct Case {
        const char* name;
        std::string frames;
        std::optional<std::string> session;  // of the request
        std::string failure;                 // empty: the reply is returned
    };
    // Session and id decide together: the event fails the exchange when it has the streaming id
    // and both sessions are present and equal. With the id `push-1` the same error is an event of
    // a command and is skipped.
    const std::vector<Case> cases{
        {"own session",
         streamed("before", false) + error_event("streaming-events", own, model_error) + reply, "s",
         "Local transcription failed; recording was still saved. runtime_error: failed to load "
         "whisper model at /m"},
        {"own session, no detail", error_event("streaming-events", own, "") + reply, "s",
         "Local transcription failed; recording was still saved. unknown local STT error"},
        {"another session",
         error_event("streaming-events", R"(,"sessionID":"other")", model_error) + reply, "s", ""},
        {"no session active", error_event("streaming-events", "", model_error) + reply, "s", ""},
        {"a request of no session", error_event("streaming-events", own, model_error) + reply,
         std::nullopt, ""},
        {"a command event", error_event("push-1", own, model_error) + reply, "s", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LocalSTTRequest request = push_request();
        request.sessionID = c.session;
        ScriptedResponses responses(c.frames);
        RecordedRequests requests;
        auto answer = send_stt_request(requests, responses, request);
        if (c.failure.empty()) {
            ASSERT_TRUE(answer.ok()) << answer.error().chain_text();
            // Zero left means the error event was passed over and the reply read to its end.
            EXPECT_EQ(responses.unread(), 0u);
        } else {
            ASSERT_FALSE(answer.ok());
            EXPECT_EQ(answer.error().chain_text(), c.failure);
        }
    }
}

TEST(SendSttRequest, RequestsUpToTheFrameLimitAreSentAndLargerOnesNot) {
    LocalSTTRequest request;
    request.command = "health";
    std::string empty_id_json;
    write_local_stt_request(empty_id_json, request);
    // The JSON was measured with an empty id. Each `x` adds one byte, since it needs no escape, so
    // the padded request is exactly at the limit.
    request.id = std::string(common::STT_FRAME_MAX_BYTES - empty_id_json.size(), 'x');

    // The reply would exceed the limit itself; what counts is what was written.
    RecordedRequests requests;
    ScriptedResponses responses("");
    auto sent = send_stt_request(requests, responses, request);
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().message(), "local STT server did not return a response frame");
    EXPECT_EQ(requests.text.size(), 4 + size_t{common::STT_FRAME_MAX_BYTES});
    // Big-endian 0x00800000, which is 8388608, the limit itself.
    EXPECT_EQ(requests.text.substr(0, 4), std::string("\x00\x80\x00\x00", 4));

    // One byte more, 8388609, must be refused before the writer is touched.
    request.id.push_back('x');
    RecordedRequests refused;
    ScriptedResponses none("");
    auto answer = send_stt_request(refused, none, request);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().chain_text(), "Local STT request is too large: 8388609 bytes.");
    EXPECT_TRUE(refused.text.empty());
}

// A server's output pipe read with a deadline, as the host reads its
// servers.
class DeadlineServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        read_end_ = common::UniqueFd(fds[0]);
        write_end_ = common::UniqueFd(fds[1]);
    }
    common::Result<LocalSTTResponse> exchange(std::chrono::seconds wait) {
        RecordedRequests requests;
        // The deadline is one point in time for the whole exchange, not a wait that starts over
        // with each read.
        common::DeadlineFdReader responses(read_end_.get(),
                                           common::DeadlineFdReader::Clock::now() + wait,
                                           stt_server_unanswered_message("push_audio_chunk", wait));
        return send_stt_request(requests, responses, push_request());
    }
    void write_frame(const std::string& bytes) {
        ASSERT_EQ(::write(write_end_.get(), bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
    }

    common::UniqueFd read_end_;
    // Held open for the whole test: a pipe with no writer left reads as ended, and the exchange
    // would fail at once instead of waiting for its deadline.
    common::UniqueFd write_end_;
};

TEST_F(DeadlineServerTest, AServerThatNeverWritesFailsTheExchange) {
    auto sent = exchange(std::chrono::seconds(1));
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().chain_text(),
              "local STT server did not return a response frame: the speech-to-text server "
              "did not answer push_audio_chunk within 1 second");
}

// Frames of any kind but the reply, every 100 ms for longer than the
// deadline, do not keep the exchange waiting past it.
TEST_F(DeadlineServerTest, FramesThatAreNotTheReplyDoNotHoldTheExchangePastItsDeadline) {
    // None has the id `push-1`. The streamed segment is collected and the rest are skipped, and
    // neither ends the loop.
    const std::vector<std::string> frames{
        envelope("streaming-events", "\"event\":{\"eventType\":\"progress\",\"sessionID\":\"s\"},"),
        envelope("push-0", ""), streamed("seg-1", false), envelope("other", "")};
    std::atomic<bool> done{false};
    std::thread server([&] {
        // At most 100 frames at 100 ms, about 10 seconds, well past the 1 second deadline; `done`
        // ends it sooner.
        for (size_t i = 0; !done && i < 100; ++i) {
            write_frame(frames[i % frames.size()]);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    auto sent = exchange(std::chrono::seconds(1));
    done = true;
    // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
    // that is still joinable terminates the process.
    server.join();
    ASSERT_FALSE(sent.ok());
    // On a loaded machine the deadline may pass between a frame's length and
    // its payload, whose read carries no context of its own.
    EXPECT_THAT(sent.error().chain_text(),
                ::testing::EndsWith(
                    "the speech-to-text server did not answer push_audio_chunk within 1 second"));
}

}  // namespace
}  // namespace quorvel::host

#include "main/backends/process_backend.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "main/recognition/whisper_test_model_test_support.h"
#include "main/sessions/session_test_support.h"
#include "quorvel/common/frame_codec.h"
#include "quorvel/common/json_value.h"

namespace quorvel::stt {
namespace {

ResponseEnvelope reply(const std::string& id, bool success, const std::string& message = "") {
    ResponseEnvelope envelope;
    envelope.id = id;
    envelope.success = success;
    if (!success) envelope.error = ErrorDetail{"runtime_error", message};
    return envelope;
}

RequestEnvelope prepare_request(const std::string& id) {
    RequestEnvelope request;
    request.version = LOCAL_STT_PROTOCOL_VERSION;
    request.id = id;
    request.command = "prepare_model";
    TranscriptionConfiguration configuration;
    configuration.modelIdentifier = "test";
    configuration.modelPath = testing_support::whisper_test_model_path();
    request.configuration = configuration;
    return request;
}

// A backend whose worker replies are fed by the test: the child is a
// stand-in that never speaks, the requests go to a pipe the test reads.
TEST(ProcessBackend, MatchesWorkerRepliesToRequestsById) {
    common::SpawnOptions stand_in;
    stand_in.program = "sleep";
    stand_in.args = {"60"};
    auto child = common::ChildProcess::spawn(stand_in);
    ASSERT_TRUE(child.ok()) << child.error().chain_text();
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    common::FdReader requests{common::UniqueFd(fds[0])};
    auto [sender, receiver] = common::make_channel<WorkerMessage>();

    // Out of order: the second request's reply first, then an event that
    // carries the first request's id, then the first request's reply.
    sender.send(WorkerMessage{reply("worker-2", false, "second reply"), {}});
    ResponseEnvelope event = reply("worker-1", true);
    event.event = SttEvent{};
    sender.send(WorkerMessage{event, {}});
    sender.send(WorkerMessage{reply("worker-1", false, "first reply"), {}});

    ProcessBackend backend(std::move(child).value(), common::UniqueFd(fds[1]), std::move(receiver),
                           new_backend_state(testing_support::SILERO_TEST_MODEL));
    const std::vector<ResponseEnvelope> first = backend.handle_request(prepare_request("p1"));
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first[0].id, "p1");
    ASSERT_TRUE(first[0].error.has_value());
    EXPECT_EQ(first[0].error->message, "first reply");

    // The reply buffered while waiting for the first one answers the second.
    const std::vector<ResponseEnvelope> second = backend.handle_request(prepare_request("p2"));
    ASSERT_FALSE(second.empty());
    ASSERT_TRUE(second[0].error.has_value());
    EXPECT_EQ(second[0].error->message, "second reply");

    for (const char* id : {"worker-1", "worker-2"}) {
        common::FrameRead frame = common::read_frame(requests);
        ASSERT_EQ(frame.kind, common::FrameRead::Kind::Frame);
        auto value = common::parse_json_value(frame.payload);
        ASSERT_TRUE(value.ok());
        EXPECT_EQ(value->find("id")->as_string(), id);
    }
}

RequestEnvelope session_request(const std::string& command, const std::string& session_id,
                                size_t sample_count = 0) {
    RequestEnvelope request = prepare_request(command + "-" + session_id);
    request.command = command;
    request.sessionID = session_id;
    request.configuration->chunkDurationSeconds = 1.0;
    if (sample_count > 0) {
        request.pcmSamples = std::vector<float>(sample_count, 0.0f);
        request.sampleRate = 16000.0;
    }
    return request;
}

ResponseEnvelope reply_with_text(const std::string& id, const std::string& text) {
    ResponseEnvelope envelope = reply(id, true);
    envelope.segments = std::vector<TranscriptionSegment>{testing_support::segment_with_text(text)};
    return envelope;
}

// A backend over a stand-in child that never speaks, whose requests are
// read and dropped (so that large ones never block the backend) and whose
// worker replies the test feeds through `replies`.
struct StandInWorker {
    StandInWorker() {
        common::SpawnOptions stand_in;
        stand_in.program = "sleep";
        stand_in.args = {"60"};
        auto child = common::ChildProcess::spawn(stand_in);
        EXPECT_TRUE(child.ok()) << child.error().chain_text();
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        drain = std::thread([reader = common::FdReader(common::UniqueFd(fds[0]))]() mutable {
            while (common::read_frame(reader).kind == common::FrameRead::Kind::Frame) {
            }
        });
        auto [sender, receiver] = common::make_channel<WorkerMessage>();
        replies = std::move(sender);
        // No detector: every second is cut into a chunk of its own.
        backend = std::make_unique<ProcessBackend>(
            std::move(child).value(), common::UniqueFd(fds[1]), std::move(receiver),
            new_backend_state(testing_support::SILERO_TEST_MODEL, nullptr));
    }
    ~StandInWorker() {
        // Closes the request pipe, which ends the drain.
        backend.reset();
        drain.join();
    }

    std::thread drain;
    WorkerSender replies;
    std::unique_ptr<ProcessBackend> backend;
};

// Session a is replaced by b while a's chunk runs on the worker; the worker
// then fails a's chunk. b must still wait for both of its own chunks.
TEST(ProcessBackend, AFailedReplyOfAReplacedSessionLeavesTheNewSessionsCount) {
    StandInWorker worker;
    WorkerSender& sender = worker.replies;
    ProcessBackend& backend = *worker.backend;
    for (const RequestEnvelope& request :
         {session_request("start_session", "a"), session_request("push_audio_chunk", "a", 16000),
          session_request("start_session", "b"), session_request("push_audio_chunk", "b", 32000)}) {
        const std::vector<ResponseEnvelope> replies = backend.handle_request(request);
        ASSERT_FALSE(replies.empty());
        EXPECT_TRUE(replies[0].success) << request.id;
    }

    sender.send(WorkerMessage{reply("worker-1", false, "chunk of a failed"), {}});
    EXPECT_TRUE(backend.poll_events().empty());
    sender.send(WorkerMessage{reply_with_text("worker-2", "x"), {}});
    sender.send(WorkerMessage{reply_with_text("worker-3", "y"), {}});

    const std::vector<ResponseEnvelope> finalized =
        backend.handle_request(session_request("finalize_session", "b"));
    ASSERT_FALSE(finalized.empty());
    ASSERT_TRUE(finalized[0].success);
    ASSERT_TRUE(finalized[0].segments.has_value());
    ASSERT_EQ(finalized[0].segments->size(), 2u);
    EXPECT_EQ((*finalized[0].segments)[0].chunkID, "b:chunk:0");
    EXPECT_EQ((*finalized[0].segments)[1].chunkID, "b:chunk:1");
}

// A broken reply frame belongs to no job. Between sessions it still reaches
// the client, as an error event naming no session; during one, it counts
// against that session.
TEST(ProcessBackend, AFailureOfNoJobIsReportedWithOrWithoutASession) {
    StandInWorker worker;
    const common::Error broken = common::Error("expected value at line 1 column 1")
                                     .context("invalid STT worker response JSON");

    worker.replies.send(WorkerMessage{std::nullopt, broken});
    std::vector<ResponseEnvelope> between = worker.backend->poll_events();
    ASSERT_EQ(between.size(), 1u);
    EXPECT_EQ(between[0].id, "streaming-events");
    ASSERT_TRUE(between[0].event.has_value());
    EXPECT_EQ(between[0].event->eventType, SttEventType::Error);
    EXPECT_FALSE(between[0].event->sessionID.has_value());
    ASSERT_TRUE(between[0].event->error.has_value());
    EXPECT_EQ(between[0].event->error->code, "runtime_error");
    EXPECT_EQ(between[0].event->error->message,
              "invalid STT worker response JSON: expected value at line 1 column 1");

    ASSERT_TRUE(worker.backend->handle_request(session_request("start_session", "a"))[0].success);
    worker.replies.send(WorkerMessage{std::nullopt, broken});
    std::vector<ResponseEnvelope> during = worker.backend->poll_events();
    ASSERT_EQ(during.size(), 1u);
    ASSERT_TRUE(during[0].event.has_value());
    EXPECT_EQ(during[0].event->sessionID, "a");

    // Unlike a job's failure after its session has ended, which stays silent.
    ASSERT_TRUE(
        worker.backend->handle_request(session_request("push_audio_chunk", "a", 16000))[0].success);
    ASSERT_TRUE(worker.backend->handle_request(session_request("cancel_session", "a"))[0].success);
    worker.replies.send(WorkerMessage{reply("worker-1", false, "chunk of a failed"), {}});
    EXPECT_TRUE(worker.backend->poll_events().empty());
}

// A broken reply met while finalize waits is counted as a failed job, as
// collect and poll count it: the next finalize has nothing left to wait for.
TEST(ProcessBackend, ABrokenReplyDuringFinalizeIsCountedLikeAFailedJob) {
    StandInWorker worker;
    ProcessBackend& backend = *worker.backend;
    ASSERT_TRUE(backend.handle_request(session_request("start_session", "a"))[0].success);
    ASSERT_TRUE(backend.handle_request(session_request("push_audio_chunk", "a", 16000))[0].success);
    worker.replies.send(WorkerMessage{
        std::nullopt, common::Error("expected value").context("invalid STT worker response JSON")});

    const std::vector<ResponseEnvelope> failed =
        backend.handle_request(session_request("finalize_session", "a"));
    ASSERT_FALSE(failed.empty());
    EXPECT_FALSE(failed[0].success);
    ASSERT_TRUE(failed[0].error.has_value());
    EXPECT_EQ(failed[0].error->message, "invalid STT worker response JSON: expected value");

    const std::vector<ResponseEnvelope> finished =
        backend.handle_request(session_request("finalize_session", "a"));
    ASSERT_FALSE(finished.empty());
    EXPECT_TRUE(finished[0].success);
    ASSERT_EQ(finished.size(), 2u);
    EXPECT_EQ(finished[1].event->eventType, SttEventType::SessionFinished);
}

}  // namespace
}  // namespace quorvel::stt

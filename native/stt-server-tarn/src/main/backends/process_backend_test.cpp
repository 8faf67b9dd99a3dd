#include "main/backends/process_backend.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "main/recognition/whisper_test_model_test_support.h"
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

}  // namespace
}  // namespace quorvel::stt

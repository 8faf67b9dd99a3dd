/*
 * Helpers for tests that exchange JSON with a server: they choose its start options, turn payloads
 * into values, wait for the answer to one request and build text for requests and errors. A
 * missing or unreadable payload is recorded as a test failure and gives an empty value, so the
 * calling test runs on.
 */
#include "support/protocol_helpers.h"

#include <gtest/gtest.h>

#include "quorvel/common/json_writer.h"

namespace quorvel::testing_support {

ServerProcess::Options server_options(Backend backend) {
    ServerProcess::Options options;
    options.remove_env = {"QUORVEL_STT_DISABLE_PROCESS_WORKER",
                          "QUOR_VEL_SILERO_ONNX_VAD_MODEL_PATH", "QUOR_VEL_SILERO_VAD_MODEL_PATH"};
    // Added entries win over removal, so this variable reaches the server although remove_env
    // names it too.
    if (backend == Backend::Inline) options.extra_env = {"QUORVEL_STT_DISABLE_PROCESS_WORKER="};
    return options;
}

common::JsonValue parse(const std::optional<std::string>& payload) {
    EXPECT_TRUE(payload.has_value());
    if (!payload) return {};
    auto value = common::parse_json_value(*payload);
    EXPECT_TRUE(value.ok()) << *payload;
    return value.ok() ? *value : common::JsonValue();
}

common::JsonValue receive_answer(ServerProcess& server, const std::string& id,
                                 std::vector<common::JsonValue>* streamed) {
    for (;;) {
        const std::optional<std::string> payload = server.receive();
        if (!payload) {
            ADD_FAILURE() << "no answer to " << id;
            return {};
        }
        common::JsonValue frame = parse(payload);
        const common::JsonValue* frame_id = frame.find("id");
        const common::JsonValue* event = frame.find("event");
        if (frame_id == nullptr) continue;
        // Events are sorted out before the id is compared, so an event is not taken for the answer
        // even if it carries the requested id.
        if (event != nullptr) {
            const common::JsonValue* segment = event->find("segment");
            if (streamed && segment && frame_id->as_string() == "streaming-events")
                streamed->push_back(*segment);
            continue;
        }
        if (frame_id->as_string() == id) return frame;
    }
}

std::string error_of(const common::JsonValue& response) {
    const common::JsonValue* error = response.find("error");
    // "success" is looked up only when there is an "error" member, and must then be present.
    if (!error || response.find("success")->as_bool())
        return "(no error) " + to_json_string(response);
    return error->find("code")->as_string() + ": " + error->find("message")->as_string();
}

// The result is a bare member without outer braces, fit for the extra_members of request_json. The
// path goes through the JSON writer, which supplies its quotes.
std::string configuration_json() {
    std::string json = "\"configuration\":{\"modelIdentifier\":\"random\",\"modelPath\":";
    common::append_json_string(json, QUORVEL_TEST_WHISPER_MODEL);
    return json + ",\"language\":\"en\"}";
}

}  // namespace quorvel::testing_support

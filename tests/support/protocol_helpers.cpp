#include "support/protocol_helpers.h"

#include <gtest/gtest.h>

#include "quorvel/common/json_writer.h"

namespace quorvel::testing_support {

ServerProcess::Options server_options(Backend backend) {
    ServerProcess::Options options;
    options.remove_env = {"QUORVEL_STT_DISABLE_PROCESS_WORKER",
                          "QUOR_VEL_SILERO_ONNX_VAD_MODEL_PATH", "QUOR_VEL_SILERO_VAD_MODEL_PATH"};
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

std::string error_of(const common::JsonValue& response) {
    const common::JsonValue* error = response.find("error");
    if (!error || response.find("success")->as_bool())
        return "(no error) " + to_json_string(response);
    return error->find("code")->as_string() + ": " + error->find("message")->as_string();
}

std::string configuration_json() {
    std::string json = "\"configuration\":{\"modelIdentifier\":\"random\",\"modelPath\":";
    common::append_json_string(json, QUORVEL_TEST_WHISPER_MODEL);
    return json + ",\"language\":\"en\"}";
}

}  // namespace quorvel::testing_support

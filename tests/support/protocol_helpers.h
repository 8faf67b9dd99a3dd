#pragma once

#include <optional>
#include <string>
#include <vector>

#include "quorvel/common/json_value.h"
#include "support/server_process.h"

namespace quorvel::testing_support {

enum class Backend { Process, Inline };

// A server with the given backend, the environment cleared of our variables
// and the voice-activity model found beside the program.
ServerProcess::Options server_options(Backend backend = Backend::Process);

// The payload as a JSON value; a missing or unreadable payload fails the test.
common::JsonValue parse(const std::optional<std::string>& payload);

// The answer to request `id`; a missing one fails the test. A worker's
// chunk that finishes between two requests reaches the client as a
// streaming event instead of in the next answer: the segments of such
// events are gathered into `streamed` on the way, when it is given.
common::JsonValue receive_answer(ServerProcess& server, const std::string& id,
                                 std::vector<common::JsonValue>* streamed = nullptr);

// The error of a failed response, as "code: message"; a successful one as
// "(no error) " and its JSON, so that a test's failure shows it.
std::string error_of(const common::JsonValue& response);

// A "configuration" member naming the generated test model, language "en".
std::string configuration_json();

}  // namespace quorvel::testing_support

// The JSON reader under each record of the application's request read on
// its own, as the request reads it nested: the first byte picks the record,
// the rest is the document. A configuration the host accepts must come back
// unchanged through the form it forwards to the server.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "lib/protocol/native_host_request.h"
#include "lib/stt/local_stt_records.h"
#include "quorvel/common/json_reader.h"
#include "quorvel/common/json_record.h"
#include "quorvel/common/json_value.h"

using namespace quorvel;

namespace {

template <typename T>
std::optional<T> read_document(std::string_view text) {
    T value{};
    common::JsonReader reader(text);
    const common::Status status = host::json_read(reader, value);
    if (!status.ok()) {
        FUZZ_CHECK(status.error().message().find(" at line ") != std::string::npos);
        return std::nullopt;
    }
    if (!reader.finish().ok()) return std::nullopt;
    return value;
}

void check_configuration(std::string_view text) {
    const auto configuration = read_document<host::CaptureTranscriptionConfiguration>(text);
    if (!configuration) return;
    host::LocalSTTRequest request;
    request.id = "r";
    request.command = "start_session";
    request.configuration = *configuration;
    std::string written;
    host::write_local_stt_request(written, request);
    auto sent = common::parse_json_value(written);
    FUZZ_CHECK(sent.ok());
    const common::JsonValue* member = sent->find("configuration");
    FUZZ_CHECK(member != nullptr);
    const auto back =
        read_document<host::CaptureTranscriptionConfiguration>(common::to_json_string(*member));
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(*back == *configuration);
}

void check_command(std::string_view text) {
    const auto command = read_document<host::NativeHostCommand>(text);
    if (command) FUZZ_CHECK(!host::native_host_command_name(*command).empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 4) {
        case 0:
            check_configuration(text);
            break;
        case 1:
            (void)read_document<host::AudioConfiguration>(text);
            break;
        case 2:
            check_command(text);
            break;
        case 3:
            (void)read_document<host::NativeHostRequest>(text);
            break;
    }
    return 0;
}

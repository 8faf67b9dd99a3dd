// The JSON reader under every record the server reads. The first byte picks
// the record; the rest is the document. Whatever a reader accepts must come
// back unchanged through the matching writer where the server has one.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "main/protocol/request_envelope.h"
#include "main/protocol/response_envelope.h"
#include "main/protocol/transcription_configuration.h"
#include "main/protocol/transcription_segment.h"
#include "quorvel/common/json_reader.h"
#include "quorvel/common/json_record.h"
#include "quorvel/common/json_value.h"
#include "quorvel/common/json_writer.h"

using namespace quorvel;

namespace {

// Reads one whole document with `read`, which leaves the reader after the value.
template <typename Read>
bool read_document(std::string_view text, Read read) {
    common::JsonReader reader(text);
    if (!read(reader).ok()) return false;
    return reader.finish().ok();
}

template <typename T>
void read_record(std::string_view text) {
    T value{};
    read_document(text, [&](common::JsonReader& r) { return stt::json_read(r, value); });
}

void check_configuration(std::string_view text) {
    std::optional<stt::TranscriptionConfiguration> configuration;
    const bool ok = read_document(text, [&](common::JsonReader& r) -> common::Status {
        return common::json_read(r, configuration);
    });
    if (!ok || !configuration) return;
    // The form sent to the worker reads back as the same configuration.
    const std::string sent =
        common::to_json_string(stt::transcription_configuration_to_json_value(*configuration));
    auto back = common::read_json_document<stt::TranscriptionConfiguration>(sent);
    FUZZ_CHECK(back.ok());
    FUZZ_CHECK(*back == *configuration);
}

void check_segment(std::string_view text) {
    stt::TranscriptionSegment segment;
    if (!read_document(text, [&](common::JsonReader& r) { return stt::json_read(r, segment); }))
        return;
    std::string written;
    common::JsonWriter writer(written);
    stt::serialize_transcription_segment(writer, segment);
    auto back = common::read_json_document<stt::TranscriptionSegment>(written);
    FUZZ_CHECK(back.ok());
    FUZZ_CHECK(*back == segment);
}

void check_value(std::string_view text) {
    auto value = common::parse_json_value(text);
    if (!value.ok()) return;
    for (common::JsonStyle style : {common::JsonStyle::Compact, common::JsonStyle::Pretty}) {
        const std::string written = common::to_json_string(*value, style);
        auto back = common::parse_json_value(written);
        FUZZ_CHECK(back.ok());
        FUZZ_CHECK(*back == *value);
    }
    // Sorting keys keeps the value's members; it only reorders them.
    const common::JsonValue sorted = value->sorted_keys();
    FUZZ_CHECK(common::to_json_string(sorted).size() == common::to_json_string(*value).size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 10) {
        case 0:
            (void)stt::read_request_envelope(text);
            break;
        case 1:
            check_configuration(text);
            break;
        case 2:
            (void)stt::read_response_envelope(text);
            break;
        case 3:
            read_record<stt::SttEvent>(text);
            break;
        case 4:
            read_record<stt::SttProgress>(text);
            break;
        case 5:
            read_record<stt::RuntimeHealth>(text);
            break;
        case 6:
            read_record<stt::RuntimeState>(text);
            break;
        case 7:
            read_record<stt::ErrorDetail>(text);
            break;
        case 8:
            check_segment(text);
            break;
        case 9:
            check_value(text);
            break;
    }
    return 0;
}

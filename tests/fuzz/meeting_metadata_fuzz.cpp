// The read of an earlier metadata.json, from its bytes: always an object;
// what it keeps writes back as the file the host writes, which reads again
// as the same object and writes the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "lib/meeting/meeting_metadata.h"
#include "quorvel/common/unicode_text.h"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const host::MeetingMetadata metadata = host::parse_metadata_object(bytes);
    FUZZ_CHECK(metadata.is_object());
    if (!common::is_valid_utf8(bytes)) FUZZ_CHECK(metadata.as_object().empty());

    const auto started_at = host::find_metadata_started_at(metadata);
    const common::JsonValue* member = metadata.find("startedAt");
    FUZZ_CHECK(started_at.has_value() == (member != nullptr && member->is_string()));

    const std::string written = host::serialize_meeting_metadata(metadata);
    const host::MeetingMetadata back = host::parse_metadata_object(written);
    FUZZ_CHECK(back == metadata.sorted_keys());
    FUZZ_CHECK(host::serialize_meeting_metadata(back) == written);
    return 0;
}

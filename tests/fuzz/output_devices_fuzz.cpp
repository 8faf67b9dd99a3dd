// The capabilities command's decode of the platform's output-device list:
// any bytes, taken as the platform's text the way the command takes it (a C
// string, so up to the first NUL byte, decoded leniently).
// A list that decodes must write back (as capabilities reports it) to text
// that decodes to the same list.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "lib/protocol/host_capabilities.h"
#include "quorvel/common/json_writer.h"
#include "quorvel/common/unicode_text.h"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view raw(reinterpret_cast<const char*>(data), size);
    raw = raw.substr(0, raw.find('\0'));
    const std::string text = common::decode_utf8_lossy(raw);
    auto devices = host::read_audio_device_options(text);
    if (!devices.ok()) {
        FUZZ_CHECK(devices.error().message().find(" at line ") != std::string::npos);
        return 0;
    }
    std::string written;
    common::JsonWriter writer(written);
    writer.begin_array();
    for (const host::AudioDeviceOption& device : *devices) {
        host::write_audio_device_option(writer, device);
    }
    writer.end_array();
    auto back = host::read_audio_device_options(written);
    FUZZ_CHECK(back.ok());
    FUZZ_CHECK(*back == *devices);
    return 0;
}

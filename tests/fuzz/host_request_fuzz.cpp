// The host's request loop over arbitrary input: whatever the bytes, every
// line it writes is one compact JSON response, it answers at most one line
// per input line, and it only fails on input that is not UTF-8.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "lib/host/host_request_loop.h"
#include "lib/protocol/native_host_request.h"
#include "memory_streams.h"
#include "quorvel/common/json_value.h"
#include "quorvel/common/unicode_text.h"

using namespace quorvel;

namespace {

void check_output(std::string_view output, size_t input_lines) {
    size_t lines = 0;
    while (!output.empty()) {
        const size_t end = output.find('\n');
        FUZZ_CHECK(end != std::string_view::npos);
        const std::string_view line = output.substr(0, end);
        FUZZ_CHECK(line.starts_with("{\"type\":\"response\",\"id\":"));
        auto value = common::parse_json_value(line);
        FUZZ_CHECK(value.ok());
        FUZZ_CHECK(common::to_json_string(*value) == line);
        output.remove_prefix(end + 1);
        ++lines;
    }
    FUZZ_CHECK(lines <= input_lines);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // The input as one request line.
    auto request = host::read_native_host_request(text);
    if (request.ok()) {
        FUZZ_CHECK(!host::native_host_command_name(request->command).empty());
    } else {
        FUZZ_CHECK(request.error().message().find(" at line ") != std::string::npos);
    }

    // The input as a stream of lines arriving in pieces.
    fuzz::PiecewiseReader input(std::span<const uint8_t>(data, size));
    fuzz::StringWriter output;
    const common::Status outcome = host::run_host_request_loop(input, output);
    const size_t input_lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    check_output(output.text, input_lines);
    if (!outcome.ok()) {
        FUZZ_CHECK(outcome.error().message() == "stream did not contain valid UTF-8");
        FUZZ_CHECK(!common::is_valid_utf8(text));
    }
    return 0;
}

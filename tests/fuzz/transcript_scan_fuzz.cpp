// The resume's scan of an earlier transcript.jsonl: never NaN or negative,
// the same as the largest end of its lines scanned one by one, and a line
// count no larger than the text's lines.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "lib/resume/transcript_scan.h"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const double end = host::scan_transcript_end_seconds(text);
    FUZZ_CHECK(!std::isnan(end));
    FUZZ_CHECK(end >= 0.0);

    double largest = 0.0;
    uint64_t lines = 0;
    size_t begin = 0;
    while (begin <= text.size()) {
        size_t stop = text.find('\n', begin);
        if (stop == std::string_view::npos) stop = text.size();
        const std::string_view line = text.substr(begin, stop - begin);
        largest = std::max(largest, host::scan_transcript_end_seconds(line));
        lines += host::count_transcript_lines(line);
        begin = stop + 1;
    }
    FUZZ_CHECK(largest == end);
    FUZZ_CHECK(lines == host::count_transcript_lines(text));
    FUZZ_CHECK(lines <= uint64_t(std::count(text.begin(), text.end(), '\n')) + 1);
    return 0;
}

#include "lib/resume/transcript_scan.h"

#include "quorvel/common/json_value.h"
#include "quorvel/common/unicode_text.h"

namespace quorvel::host {

namespace {

// Calls `visit` with each line of `text`, split at line feeds.
template <typename Visit>
void for_each_line(std::string_view text, Visit visit) {
    while (true) {
        const size_t end = text.find('\n');
        visit(text.substr(0, end));
        if (end == std::string_view::npos) return;
        text.remove_prefix(end + 1);
    }
}

}  // namespace

double scan_transcript_end_seconds(std::string_view text) {
    double end_seconds = 0.0;
    for_each_line(text, [&](std::string_view line) {
        auto parsed = common::parse_json_value(line);
        if (!parsed.ok() || !parsed->is_object()) return;
        const common::JsonValue* end = parsed->find("endTimeSeconds");
        if (end == nullptr || !end->is_number()) return;
        // A NaN never wins.
        const double value = end->as_f64();
        if (value > end_seconds) end_seconds = value;
    });
    return end_seconds;
}

uint64_t count_transcript_lines(std::string_view text) {
    uint64_t count = 0;
    for_each_line(text, [&](std::string_view line) {
        // A line with bytes that are not UTF-8 holds something.
        if (!common::is_valid_utf8(line) || !common::trim_unicode_whitespace(line).empty()) ++count;
    });
    return count;
}

}  // namespace quorvel::host

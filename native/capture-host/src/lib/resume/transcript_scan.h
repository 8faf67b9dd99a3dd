#pragma once

#include <cstdint>
#include <string_view>

namespace quorvel::host {

// Where an earlier transcript.jsonl ends: the largest numeric
// `endTimeSeconds` over its lines that parse as JSON objects, integers
// counting as floats; 0 when no line has one. Blank, malformed and other
// lines are skipped.
double scan_transcript_end_seconds(std::string_view text);

// The lines of a transcript that hold more than white space.
uint64_t count_transcript_lines(std::string_view text);

}  // namespace quorvel::host

#pragma once

#include <string>
#include <vector>

#include "lib/protocol/transcript_segment.h"
#include "quorvel/common/result.h"

namespace quorvel::host {

// Adds one compact segment object and a line feed per segment to `out`, in
// list order: the lines of transcript.jsonl.
void append_transcript_lines(std::string& out, const std::vector<TranscriptSegment>& segments);

// Replaces transcript.jsonl whole with the lines of append_transcript_lines;
// on an error the old file stays as it was.
common::Status write_transcript_jsonl(const std::string& path,
                                      const std::vector<TranscriptSegment>& segments);

}  // namespace quorvel::host

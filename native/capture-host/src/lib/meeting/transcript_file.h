#pragma once

#include <string>
#include <vector>

#include "lib/protocol/transcript_segment.h"
#include "quorvel/common/result.h"

namespace quorvel::host {

// Writes transcript.jsonl over `path`: one compact segment object and a
// line feed per segment, in list order. The first write error ends it; the
// lines written before it stay.
common::Status write_transcript_jsonl(const std::string& path,
                                      const std::vector<TranscriptSegment>& segments);

}  // namespace quorvel::host

#pragma once

#include <string_view>
#include <vector>

#include "lib/protocol/transcript_segment.h"

namespace quorvel::host {

// Gives every segment without an id the id "{source}-{position}", the
// position counted from 0 over the whole list.
void fill_empty_segment_ids(std::vector<TranscriptSegment>& segments, std::string_view source);

}  // namespace quorvel::host

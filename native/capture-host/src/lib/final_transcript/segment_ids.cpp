/*
 * Fills empty ids in place; segments that have one still count, so "", "a", "" become
 * "microphone-0", "a", "microphone-2".
 */
#include "lib/final_transcript/segment_ids.h"

#include <string>

namespace quorvel::host {

void fill_empty_segment_ids(std::vector<TranscriptSegment>& segments, std::string_view source) {
    for (size_t position = 0; position < segments.size(); ++position) {
        if (segments[position].id.empty()) {
            segments[position].id = std::string(source) + "-" + std::to_string(position);
        }
    }
}

}  // namespace quorvel::host

#pragma once

#include <string>
#include <vector>

#include "main/transcription_segment.h"
#include "quorvel/common/result.h"

namespace quorvel::stt {

struct BackendState;

// The successful outcome of one dispatched streaming job, as a backend hands
// it back. Segment times are already offset by the job's startSeconds.
struct StreamingResult {
    std::string sessionID;
    std::string chunkID;
    std::vector<TranscriptionSegment> segments;

    bool operator==(const StreamingResult&) const = default;
};

// A dispatched job's result or its error. A failed outcome carries no session
// id, so it counts against whichever session is active when it is consumed.
using StreamingOutcome = common::Result<StreamingResult>;

// Counts the result against the active session and returns its segments
// stamped with the session and chunk identity. Results of another session
// change nothing; stale previews (a chunk was cut since they were issued) are
// counted as completed but yield nothing.
std::vector<TranscriptionSegment> apply_streaming_result(BackendState& state,
                                                         StreamingResult result);

}  // namespace quorvel::stt

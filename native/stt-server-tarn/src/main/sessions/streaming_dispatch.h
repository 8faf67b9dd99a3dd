#pragma once

#include <optional>
#include <vector>

#include "main/protocol/transcription_segment.h"
#include "main/sessions/backend_state.h"
#include "main/sessions/streaming_work.h"
#include "quorvel/common/result.h"

namespace quorvel::stt {

// Takes all queued jobs of the active session and starts each; every job
// started for the active session counts as running. The first start failure
// fails the call and the jobs after it are lost.
common::Status dispatch_streaming_jobs(BackendState& state, StreamingWork& work);

// Applies the outcomes finished now, oldest first, and returns their
// segments. The first failed outcome of the active session fails the call;
// outcomes after it are kept for the next consumer. Failures of an ended
// session are passed over.
common::Result<std::vector<TranscriptionSegment>> collect_streaming_results(BackendState& state,
                                                                            StreamingWork& work);

// The next outcome to consume: a kept one, else the backend's wait.
common::Status wait_for_next_streaming_result(BackendState& state, StreamingWork& work,
                                              std::optional<StreamingOutcome>& next);

// Counts a failed outcome against its session if that session is active; an
// outcome without a session counts against the active one. Returns whether it
// was counted: the failure of a session that has ended changes nothing.
bool count_failed_streaming_result(BackendState& state, const StreamingOutcome& outcome);

// Counts the result against the active session and returns its segments
// stamped with the session and chunk identity. Results of another session
// change nothing; stale previews (a chunk was cut since they were issued) are
// counted as completed but yield nothing.
std::vector<TranscriptionSegment> apply_streaming_result(BackendState& state,
                                                         StreamingResult result);

}  // namespace quorvel::stt

#pragma once

#include <vector>

#include "lib/protocol/capture_metrics.h"
#include "lib/protocol/transcript_segment.h"
#include "lib/session/active_session.h"
#include "quorvel/common/result.h"

namespace quorvel::host {

// The meeting's files at the end of a stop: the transcript, the speaker
// segments and the speaker map (for a resumed recording, completed from the
// earlier ones in its folder), then the metadata with the final metrics and
// the transcript's segment count.
common::Status write_final_meeting_files(const ActiveSession& session,
                                         std::vector<TranscriptSegment> transcript,
                                         bool labelling_disabled, const CaptureMetrics& metrics);

}  // namespace quorvel::host

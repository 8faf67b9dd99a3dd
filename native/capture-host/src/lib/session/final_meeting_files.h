#pragma once

#include <vector>

#include "lib/protocol/capture_metrics.h"
#include "lib/protocol/transcript_segment.h"
#include "lib/session/active_session.h"
#include "quorvel/common/result.h"

namespace quorvel::host {

// The meeting's files at the end of a stop: the transcript, the speaker
// segments and the speaker map (for a resumed recording, completed from the
// earlier ones in its folder), then the metadata with the final metrics,
// the transcript's segment count and whether recording.mp3 holds the
// recording: `recording_exported` for a new one, which the stop exported
// itself; a resumed one exports its joined recording here.
common::Status write_final_meeting_files(const ActiveSession& session,
                                         std::vector<TranscriptSegment> transcript,
                                         bool labelling_disabled, const CaptureMetrics& metrics,
                                         bool recording_exported);

}  // namespace quorvel::host

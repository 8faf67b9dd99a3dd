#pragma once

#include <vector>

#include "lib/protocol/capture_metrics.h"
#include "lib/protocol/transcript_segment.h"
#include "lib/session/active_session.h"
#include "lib/session/stop_failures.h"

namespace quorvel::host {

// The meeting's files at the end of a stop: the transcript, the speaker
// segments and the speaker map (for a resumed recording, completed from the
// earlier ones in its folder), then the metadata with the final metrics,
// the transcript's segment count and whether recording.mp3 holds the
// recording: `recording_exported` for a new one, which the stop exported
// itself; a resumed one exports its joined recording here. A file that
// cannot be written adds its failure and the others are written all the
// same; a stop that failed, before or here, says so in the metadata, whose
// members then state what the folder holds.
void write_final_meeting_files(const ActiveSession& session,
                               std::vector<TranscriptSegment> transcript, bool labelling_disabled,
                               const CaptureMetrics& metrics, bool recording_exported,
                               StopFailures& failures);

}  // namespace quorvel::host

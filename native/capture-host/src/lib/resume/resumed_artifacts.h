#pragma once

#include <cstdint>
#include <vector>

#include "lib/meeting/artifact_paths.h"
#include "lib/protocol/transcript_segment.h"
#include "lib/resume/resume_info.h"
#include "quorvel/common/result.h"

namespace quorvel::host {

// What the stop of a resumed session made of its take.
struct FinalizedResumedTake {
    // Ok once the take's audio is joined onto the folder's.
    common::Status audioJoined;
    // The meeting's total segment count, or why the take's lines could not
    // be written.
    common::Result<uint64_t> segmentCount;
};

// At the stop of a resumed session, in place of the fresh-session writers:
// gives `segments` their take ids and meeting times (in place), records the
// take's offset (unjoined_take_record.h), appends to transcript.jsonl and
// (unless labelling is off) the speaker files, joins the new tracks and mix
// onto the earlier ones and exports recording.mp3, and deletes the resume
// files and the record. A take whose join fails or never ends keeps its
// audio in its resume tracks for the next resume to join at the recorded
// offset, under the lines already appended.
FinalizedResumedTake finalize_resumed_artifacts(const ArtifactPaths& paths,
                                                const ResumeInfo& resume,
                                                std::vector<TranscriptSegment>& segments,
                                                bool labelling_disabled);

}  // namespace quorvel::host

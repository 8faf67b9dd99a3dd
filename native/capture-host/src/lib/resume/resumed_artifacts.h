#pragma once

#include <cstdint>
#include <vector>

#include "lib/meeting/artifact_paths.h"
#include "lib/protocol/transcript_segment.h"
#include "lib/resume/resume_info.h"
#include "quorvel/common/result.h"

namespace quorvel::host {

// At the stop of a resumed session, in place of the fresh-session writers:
// gives `segments` their take ids and meeting times (in place), joins the
// new tracks and mix onto the earlier ones, exports recording.mp3, appends
// to transcript.jsonl and (unless labelling is off) the speaker files, and
// deletes the resume files. Returns the meeting's total segment count.
common::Result<uint64_t> finalize_resumed_artifacts(const ArtifactPaths& paths,
                                                    const ResumeInfo& resume,
                                                    std::vector<TranscriptSegment>& segments,
                                                    bool labelling_disabled);

}  // namespace quorvel::host

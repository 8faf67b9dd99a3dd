#pragma once

#include <string>

#include "lib/meeting/artifact_paths.h"
#include "lib/resume/resume_info.h"
#include "quorvel/common/result.h"

namespace quorvel::host {

struct ResumedMeeting {
    // The folder's paths with the tracks and the mix redirected to their
    // ".resume.wav" files.
    ArtifactPaths paths;
    ResumeInfo resume;
};

inline constexpr const char* RESUME_TOO_LONG_TEXT =
    "The existing recording is too long to join a new take onto, so recording was not resumed.";

// Prepares the continuation of the recording in `directory`: a committed
// join of an earlier take completed from its record, the files of steps
// that died removed, a take whose stop never joined it (left in the resume
// tracks) joined first, the earlier recording decoded (or copied)
// into resume-base.wav (or, when the folder has none but its tracks hold
// audio, their mix), the offset where the new material starts, the
// redirected paths and the take id. Refuses with RESUME_TOO_LONG_TEXT,
// before the folder's files are changed, a resume whose take could not be
// joined at that offset. Changes no other existing file of the folder.
common::Result<ResumedMeeting> prepare_resumed_meeting(const std::string& directory);

}  // namespace quorvel::host

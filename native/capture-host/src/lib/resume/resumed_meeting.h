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

// Prepares the continuation of the recording in `directory`: the earlier
// recording decoded (or copied) into resume-base.wav, the offset where the
// new material starts, the redirected paths and the take id. Changes none
// of the folder's existing files.
common::Result<ResumedMeeting> prepare_resumed_meeting(const std::string& directory);

}  // namespace quorvel::host

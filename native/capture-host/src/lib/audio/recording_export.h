#pragma once

#include <chrono>
#include <string>

#include "quorvel/common/result.h"

namespace quorvel::host {

// Converts the mix to MP3 with `afconvert` from the search path, its output
// discarded, within the time limit for the mix's duration. When it cannot
// start, does not exit with status 0 or runs past the limit (then it is
// killed), the WAV file is cloned or copied to mp3Path instead; only the
// copy's failure is an error.
common::Status export_recording_mp3(const std::string& wavPath, const std::string& mp3Path);

// The same within `afconvert_time_limit`.
common::Status export_recording_mp3(const std::string& wavPath, const std::string& mp3Path,
                                    std::chrono::milliseconds afconvert_time_limit);

}  // namespace quorvel::host

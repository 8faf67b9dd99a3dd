#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "quorvel/common/result.h"

namespace quorvel::host {

// Converts the mix to MP3 with `afconvert` from the search path, its output
// discarded, within the time limit for the mix's duration. When it cannot
// start, does not exit with status 0 or runs past the limit (then it is
// killed), the WAV file is cloned or copied into a temporary file that is
// renamed over mp3Path instead; only the copy's failure is an error.
common::Status export_recording_mp3(const std::string& wavPath, const std::string& mp3Path);

// Where `afconvert` writes `output_path` until it has all of it: a run
// killed at its time limit leaves this file, named after its process id.
std::string afconvert_partial_output_path(const std::string& output_path, pid_t pid);
// Removes what a killed run of `afconvert` left for `output_path`.
void remove_afconvert_partial_output(const std::string& output_path, pid_t pid);

// The same within `afconvert_time_limit`.
common::Status export_recording_mp3(const std::string& wavPath, const std::string& mp3Path,
                                    std::chrono::milliseconds afconvert_time_limit);

}  // namespace quorvel::host

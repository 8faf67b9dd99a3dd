#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "lib/audio/stderr_line_writer.h"
#include "quorvel/common/result.h"

namespace quorvel::host {

// Converts the mix to MP3 with `afconvert` from the search path, its output
// discarded, within the time limit for the mix's duration. When it cannot
// start, does not exit with status 0, runs past the limit (then it is
// killed) or exits with status 0 but leaves mp3Path empty or missing, the
// WAV file is cloned or copied into a temporary file that is renamed over
// mp3Path instead, and one line on `host_stderr` says so and why; only the
// copy's failure is an error.
common::Status export_recording_mp3(const std::string& wavPath, const std::string& mp3Path,
                                    const StderrLineWriter& host_stderr);
// The same, telling the process's standard error.
common::Status export_recording_mp3(const std::string& wavPath, const std::string& mp3Path);
// The same within `afconvert_time_limit`.
common::Status export_recording_mp3(const std::string& wavPath, const std::string& mp3Path,
                                    std::chrono::milliseconds afconvert_time_limit,
                                    const StderrLineWriter& host_stderr);

// Runs `afconvert` from the search path with `args`, which write
// `output_path`, its output discarded and its signals at their defaults.
// Past `time_limit` it is killed, and the partial output it leaves (named
// after its process id) is removed. An error when it could not be started;
// otherwise whether it exited with status 0 within the limit.
common::Result<bool> run_afconvert(std::vector<std::string> args, const std::string& output_path,
                                   std::chrono::milliseconds time_limit);

}  // namespace quorvel::host

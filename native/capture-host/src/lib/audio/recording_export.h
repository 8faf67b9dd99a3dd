#pragma once

#include <string>

#include "quorvel/common/result.h"

namespace quorvel::host {

// Converts the mix to MP3 with `afconvert` from the search path, its output
// discarded. When it cannot start or does not exit with status 0, the WAV
// file is cloned or copied to mp3Path instead; only the copy's failure is
// an error.
common::Status export_recording_mp3(const std::string& wavPath, const std::string& mp3Path);

}  // namespace quorvel::host

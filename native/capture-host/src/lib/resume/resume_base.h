#pragma once

#include <string>

#include "quorvel/common/result.h"

namespace quorvel::host {

inline constexpr const char* RESUME_BASE_UNREADABLE_TEXT =
    "The existing recording could not be read, so recording was not resumed.";
inline constexpr const char* AFCONVERT_LAUNCH_FAILED_TEXT = "failed to launch afconvert";
// The rate and channel count the earlier recording is decoded to, those of
// the mix it is joined with.
inline constexpr int RESUME_BASE_SAMPLE_RATE = 48000;

// Turns the earlier recording into the WAV file the new mix is joined
// onto: nothing when it is unreadable or holds 44 bytes or fewer (a folder
// that never exported one), a plain copy when it already holds WAV data
// (an export that fell back to copying the mix), else a decode to 48 kHz
// mono 16-bit by `afconvert` from the search path. Gives whether
// `base_path` was made.
common::Result<bool> make_resume_base(const std::string& recording_path,
                                      const std::string& base_path);

}  // namespace quorvel::host

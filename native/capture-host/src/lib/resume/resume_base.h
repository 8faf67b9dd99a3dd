#pragma once

#include <chrono>
#include <cstdint>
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
// mono 16-bit by `afconvert` from the search path, within the time limit
// for the longest audio a file of its size can hold; a decode killed at
// that limit fails like one that exits with an error. Gives whether
// `base_path` was made.
common::Result<bool> make_resume_base(const std::string& recording_path,
                                      const std::string& base_path);

// The same with the decode's limit given.
common::Result<bool> make_resume_base(const std::string& recording_path,
                                      const std::string& base_path,
                                      std::chrono::milliseconds afconvert_time_limit);

// The longest audio an MP3 recording of `file_bytes` can hold. Recordings
// are exported from the 48 kHz mix, and an MPEG-1 Layer III frame carries
// at least 32 kbit/s, so 4000 bytes per second bound it from above.
double encoded_recording_seconds_bound(uint64_t file_bytes);

}  // namespace quorvel::host

#pragma once

#include <cstdint>
#include <string>

#include "quorvel/common/result.h"

namespace quorvel::platform {

// The encoder settings, named once: constant bit rate per channel layout
// and LAME's algorithm quality (0 best and slowest, 9 fastest).
inline constexpr int MP3_MONO_KBPS = 64;
inline constexpr int MP3_STEREO_KBPS = 128;
inline constexpr int MP3_QUALITY = 5;

// Encodes a 16-bit PCM WAV file (mono or stereo) as MP3 at the input's rate
// where MP3 has that rate, else at the nearest rate the encoder picks.
common::Status encode_wav_to_mp3(const std::string& wav_path, const std::string& mp3_path);

// Decodes an MP3 file to a mono 16-bit WAV file at `sample_rate`, mixing
// the channels down and resampling as needed.
common::Status decode_mp3_to_wav(const std::string& mp3_path, const std::string& wav_path,
                                 uint32_t sample_rate);

}  // namespace quorvel::platform

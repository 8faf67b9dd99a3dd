#pragma once

#include <string>

#include "quorvel/common/result.h"

namespace quorvel::host {

inline constexpr double MIX_SAMPLE_RATE = 48000.0;
inline constexpr float SYSTEM_MIX_GAIN = 1.4f;
inline constexpr float MICROPHONE_MIX_GAIN = 2.4f;
inline constexpr float MASTER_MIX_GAIN = 1.15f;

// Mixes the two tracks, each brought to 48 kHz by linear interpolation and
// weighted by its gain, into one 48 kHz track at `outputPath` as long as the
// longer one. Both start at sample 0; the shorter is padded with silence.
// Streams its inputs and output through bounded buffers. A track that
// cannot be read fails before the output exists; a later write error leaves
// what was written.
common::Status mix_tracks_to_capture_wav(const std::string& systemTrackPath,
                                         const std::string& microphoneTrackPath,
                                         const std::string& outputPath);

// The same, with a track that cannot be read (missing, not a regular file)
// mixed as an empty one.
common::Status mix_readable_tracks_to_capture_wav(const std::string& systemTrackPath,
                                                  const std::string& microphoneTrackPath,
                                                  const std::string& outputPath);

}  // namespace quorvel::host

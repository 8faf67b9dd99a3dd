#pragma once

#include <optional>
#include <string>

#include "quorvel/common/result.h"

namespace quorvel::host {

// Extension of the temporary file a merge writes before renaming it over
// its output.
inline constexpr const char* MERGE_TEMPORARY_EXTENSION = "combining";

// Appends the new track to the base (absent: empty, at the new track's
// rate; one that is there but cannot be opened or read fails the merge), with the base first padded
// by silence up to offsetSeconds and the new samples resampled to the base's rate when the rates
// differ. Writes outputPath's name with the extension "combining", flushes it, and renames it over
// outputPath, so outputPath holds the old file or the whole merge. Streams through bounded buffers;
// outputPath may be basePath.
common::Status merge_resumed_track(const std::optional<std::string>& basePath,
                                   const std::string& newPath, const std::string& outputPath,
                                   double offsetSeconds);

// outputPath with its extension replaced by "combining".
std::string merge_temporary_path(const std::string& outputPath);

// The first half of merge_resumed_track: writes and flushes the merge at
// merge_temporary_path(outputPath) without renaming it, so that several
// merges can be put in place together. Fails before writing anything when
// the silence before the take would not fit a track; the temporary file is
// removed on any failure.
common::Status write_merged_track(const std::optional<std::string>& basePath,
                                  const std::string& newPath, const std::string& outputPath,
                                  double offsetSeconds);

// The second half: renames the written merge over outputPath.
common::Status put_merged_track_in_place(const std::string& outputPath);

// Whether a take can be joined onto a track of `baseBytes` bytes of samples
// at `targetRate` at offsetSeconds: the silence that pads the track up to
// the offset stays within what a track's size field can state. The joined
// track itself may run past it.
bool merge_fits(uint64_t baseBytes, double targetRate, double offsetSeconds);

}  // namespace quorvel::host

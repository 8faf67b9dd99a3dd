#pragma once

#include <optional>
#include <string>

#include "quorvel/common/result.h"

namespace quorvel::host {

// Extension of the temporary file a merge writes before renaming it over
// its output.
inline constexpr const char* MERGE_TEMPORARY_EXTENSION = "combining";

// Appends the new track to the base (absent or unreadable: empty, at the new
// track's rate), with the base first padded by silence up to offsetSeconds
// and the new samples resampled to the base's rate when the rates differ.
// Writes outputPath's name with the extension "combining", flushes it, and
// renames it over outputPath, so outputPath holds the old file or the whole
// merge. Streams through bounded buffers; outputPath may be basePath.
common::Status merge_resumed_track(const std::optional<std::string>& basePath,
                                   const std::string& newPath, const std::string& outputPath,
                                   double offsetSeconds);

// outputPath with its extension replaced by "combining".
std::string merge_temporary_path(const std::string& outputPath);

}  // namespace quorvel::host

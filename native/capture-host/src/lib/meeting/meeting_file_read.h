#pragma once

#include <cstdint>
#include <string>

#include "quorvel/common/result.h"

namespace quorvel::host {

// The most bytes the host reads whole from a meeting folder's file. The
// largest such file, transcript.jsonl, holds about 20 MB after 24 hours of
// two sources talking without a pause; metadata.json and speaker-map.json a
// few KB. A bigger file is damaged (a sparse or runaway file) and reading
// it, or parsing it, could take the host's memory.
inline constexpr uint64_t MEETING_FILE_MAX_BYTES = uint64_t{64} << 20;

// The whole of a meeting folder's file, read as what stands at its path: a
// link, FIFO, device or folder there is not the meeting's file and fails
// as common::NOT_A_REGULAR_FILE_TEXT, never followed nor waited on. A file
// past MEETING_FILE_MAX_BYTES is refused before it is read, with its path
// as context. Other errors are the operating system's.
common::Result<std::string> read_meeting_file(const std::string& path);

// The same, for files whose absence or unreadability counts as empty: only
// a file past the bound is an error.
common::Result<std::string> read_meeting_file_or_empty(const std::string& path);

}  // namespace quorvel::host

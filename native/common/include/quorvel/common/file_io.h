#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/common/result.h"
#include "quorvel/common/unique_fd.h"

namespace quorvel::common {

// The text of the error for a path that names something other than a
// regular file (a FIFO, a device, a folder).
inline constexpr const char* NOT_A_REGULAR_FILE_TEXT = "not a regular file";

// How a read treats a symbolic link at the path itself. A program's own
// folder files are read as what stands there (Refuse: a link is not the
// file and fails as NOT_A_REGULAR_FILE_TEXT); paths a caller chose, such as
// a model file, are followed.
enum class LinkPolicy { Follow, Refuse };

// The start of the message of a read refused for its size.
inline constexpr std::string_view FILE_TOO_LARGE_TEXT = "file too large";

// Whether `error` is read_regular_file's refusal of a file past its bound.
bool is_file_too_large(const Error& error);

// Opens `path` for reading when it is a regular file. The open never
// blocks, so a FIFO in a file's place fails like anything else that is not
// a regular file. Errors are the operating system's, without added context.
Result<UniqueFd> open_regular_file(const std::string& path, LinkPolicy links = LinkPolicy::Follow);

// The whole of a regular file in one buffer. Errors are the operating
// system's, without added context.
Result<std::vector<uint8_t>> read_whole_file(const std::string& path);

// The whole of a regular file of at most `max_bytes`, opened as
// open_regular_file opens it; a larger one is refused ("file too large: {}
// bytes (max {})") before its buffer is allocated, and so is one that grows
// past the bound while it is read. A buffer that cannot be allocated is an
// error too. Other errors are the operating system's, without added context.
Result<std::vector<uint8_t>> read_regular_file(const std::string& path, uint64_t max_bytes,
                                               LinkPolicy links = LinkPolicy::Follow);

// Flushes a descriptor to stable storage (fsync, retried when interrupted).
Status full_fsync(int fd);

// Flushes the directory that holds `path`, so that a new or renamed entry
// survives a crash.
Status fsync_parent_directory(const std::string& path);

struct ReplaceOptions {
    // Flush the file and its directory before and after the rename.
    bool durable = false;
    // Leave the fully written temporary file behind when only the rename
    // fails, for formats whose rules keep it for inspection.
    bool keep_temp_after_failed_rename = false;
};

// Writes `bytes` to `temp_path`, then renames it onto `path`: a reader of
// `path` sees the old file or the whole new one, never part of it. The
// temporary file is removed on failure. Errors are the operating system's,
// without added context.
Status replace_file_atomically(const std::string& path, const std::string& temp_path,
                               std::span<const uint8_t> bytes, ReplaceOptions options = {});

// replace_file_atomically for content made piece by piece: `write` writes
// the whole new content to the descriptor of the temporary file, and its
// failure is the call's failure (the temporary file is then removed).
Status replace_file_atomically_with(const std::string& path, const std::string& temp_path,
                                    const std::function<Status(int fd)>& write,
                                    ReplaceOptions options = {});

}  // namespace quorvel::common

#pragma once

#include <string>
#include <string_view>

#include "quorvel/common/result.h"
#include "quorvel/common/unique_fd.h"

namespace quorvel::common {

// Opens `path` for writing, creating it or cutting it to nothing
// (permission bits 0666 before the umask). Anything in its place that is
// neither a regular file nor a folder (a symbolic link, a FIFO, a device, a
// socket) is removed and a new file created: it is never opened, so nothing
// is written through it or waits on it. A folder fails with the system's
// EISDIR. Errors are the operating system's, without added context.
Result<UniqueFd> create_or_truncate_file(const std::string& path);

// Opens `path` for appending (and reading, so that its end can be looked
// at), creating it when missing (0666 before the umask), without following
// a symbolic link or blocking: anything in its place other than a regular
// file fails (a link with the system's ELOOP, the rest with
// NOT_A_REGULAR_FILE_TEXT).
Result<UniqueFd> open_regular_file_for_append(const std::string& path);

// Ends the last line of the file open at `fd` (readable, appending) when a
// write that failed part-way left it without its line feed: appends one
// line feed, in one write, when the file is not empty and its last byte is
// not one. Lines appended after it then never run into the broken line.
Status end_partial_last_line(int fd);

// Creates, exclusively, the temporary file ".{name}.{random}.tmp" beside
// `path` and gives its path: the writer's own until it renames it.
Result<std::string> reserve_temporary_path(const std::string& path);

// Writes `bytes` as the whole content of `path` in place (create or
// truncate, then write); a failure may leave the file partly written.
Status write_whole_file(const std::string& path, std::string_view bytes);

// Replaces `path` whole, so that a crash at any instant leaves the old file
// or the whole new one: the bytes go to a temporary file beside it under a
// random hidden name (so two writers in one folder never share it), which
// is flushed, renamed over `path`, and the folder flushed. A failure before
// the rename leaves `path` untouched and removes the temporary file. A new
// file gets 0666 before the umask. Errors are the operating system's,
// without added context.
Status replace_whole_file(const std::string& path, std::string_view bytes);

// When something other than a regular file stands at `path` (a link, a
// FIFO, a device), replaces it whole by a regular file holding only
// `appended`: nothing is read or written through it nor waited on, since
// what it leads to is not the folder's file. True when it did. A regular
// file or no entry is left alone (false).
Result<bool> replace_if_not_regular_file(const std::string& path, std::string_view appended);

// Creates a folder and every missing parent (0777 before the umask); an
// existing folder is fine.
Status create_directory_all(const std::string& path);

}  // namespace quorvel::common

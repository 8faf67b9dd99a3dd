#pragma once

#include <string>

#include "quorvel/common/result.h"

namespace quorvel::common {

// Copies the file at `from` to `to`, which is created or truncated (mode
// 0666 before the umask). Clones the file where the file system can
// (FICLONE), else copies in the kernel (copy_file_range), else reads and
// writes. Errors are the operating system's, without added context.
Status clone_or_copy_file(const std::string& from, const std::string& to);

// Replaces `to` whole with a copy of the regular file `from`: cloned or
// copied into a temporary file beside `to`, flushed, renamed over it, and
// the folder flushed, so that `to` holds its old content or all of the new.
// The temporary file is removed on failure.
Status replace_with_copy(const std::string& from, const std::string& to);

}  // namespace quorvel::common

#pragma once

#include <string>
#include <string_view>

#include "quorvel/common/result.h"
#include "quorvel/common/unique_fd.h"

namespace quorvel::common {

// Opens `path` for writing, creating it or cutting it to nothing
// (permission bits 0666 before the umask). Errors are the operating
// system's, without added context.
Result<UniqueFd> create_or_truncate_file(const std::string& path);

// Writes `bytes` as the whole content of `path` in place (create or
// truncate, then write); a failure may leave the file partly written.
Status write_whole_file(const std::string& path, std::string_view bytes);

// Creates a folder and every missing parent (0777 before the umask); an
// existing folder is fine.
Status create_directory_all(const std::string& path);

}  // namespace quorvel::common

#include "quorvel/common/file_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <span>

#include "quorvel/common/byte_stream.h"

namespace quorvel::common {

Result<UniqueFd> create_or_truncate_file(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd.valid()) return Error::from_errno(errno);
    return fd;
}

Status write_whole_file(const std::string& path, std::string_view bytes) {
    QUORVEL_ASSIGN_OR_RETURN(UniqueFd fd, create_or_truncate_file(path));
    FdWriter writer(fd.get());
    QUORVEL_TRY(write_all(writer, std::span<const char>(bytes.data(), bytes.size())));
    // A close error can be a deferred write error.
    if (::close(fd.release()) != 0) return Error::from_errno(errno);
    return Ok{};
}

Status create_directory_all(const std::string& path) {
    std::error_code error;
    std::filesystem::create_directories(path, error);
    if (error) return Error::from_errno(error.value());
    return Ok{};
}

}  // namespace quorvel::common

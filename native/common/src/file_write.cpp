#include "quorvel/common/file_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <span>
#include <string>

#include "quorvel/common/byte_stream.h"
#include "quorvel/common/fd_io.h"
#include "quorvel/common/file_io.h"
#include "quorvel/common/uuid.h"

namespace quorvel::common {

namespace {

// Writes block again once the open is done.
Status clear_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return Error::from_errno(errno);
    return Ok{};
}

// Removes what stands at `path` when it is neither a regular file nor a
// folder; true when it did. Only the entry goes: what a link points at
// stays as it is, and a FIFO's or device's other users keep theirs.
Result<bool> remove_if_special(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || S_ISREG(info.st_mode) || S_ISDIR(info.st_mode))
        return false;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Error::from_errno(errno);
    return true;
}

Status check_regular(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return Error::from_errno(errno);
    if (!S_ISREG(info.st_mode)) return Error(NOT_A_REGULAR_FILE_TEXT);
    return Ok{};
}

}  // namespace

Result<UniqueFd> create_or_truncate_file(const std::string& path) {
    constexpr int FLAGS = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    QUORVEL_ASSIGN_OR_RETURN(const bool removed, remove_if_special(path));
    UniqueFd fd(::open(path.c_str(), removed ? FLAGS | O_EXCL : FLAGS, 0666));
    if (!fd.valid() && errno == ELOOP) {
        // A link that appeared after the look goes the same way.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Error::from_errno(errno);
        fd = UniqueFd(::open(path.c_str(), FLAGS | O_EXCL, 0666));
    }
    if (!fd.valid()) return Error::from_errno(errno);
    // Something put there after the look is refused, not written into.
    QUORVEL_TRY(check_regular(fd.get()));
    QUORVEL_TRY(clear_nonblocking(fd.get()));
    return fd;
}

Result<UniqueFd> open_regular_file_for_append(const std::string& path) {
    UniqueFd fd(::open(path.c_str(),
                       O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666));
    if (!fd.valid()) return Error::from_errno(errno);
    QUORVEL_TRY(check_regular(fd.get()));
    QUORVEL_TRY(clear_nonblocking(fd.get()));
    return fd;
}

Status end_partial_last_line(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return Error::from_errno(errno);
    if (info.st_size == 0) return Ok{};
    uint8_t last = 0;
    QUORVEL_TRY(pread_exact(fd, static_cast<uint64_t>(info.st_size) - 1, {&last, 1}));
    if (last == '\n') return Ok{};
    const uint8_t line_feed = '\n';
    return write_all(fd, std::span<const uint8_t>(&line_feed, 1));
}

Status write_whole_file(const std::string& path, std::string_view bytes) {
    QUORVEL_ASSIGN_OR_RETURN(UniqueFd fd, create_or_truncate_file(path));
    FdWriter writer(fd.get());
    QUORVEL_TRY(write_all(writer, std::span<const char>(bytes.data(), bytes.size())));
    // A close error can be a deferred write error.
    if (::close(fd.release()) != 0) return Error::from_errno(errno);
    return Ok{};
}

// The leading dot keeps it out of the application's view; nothing reads it
// under that name.
Result<std::string> reserve_temporary_path(const std::string& path) {
    const size_t slash = path.rfind('/');
    const size_t name_start = slash == std::string::npos ? 0 : slash + 1;
    for (;;) {
        std::string temporary = path.substr(0, name_start) + "." + path.substr(name_start) + "." +
                                new_uuid_v4() + ".tmp";
        UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (fd.valid()) return temporary;
        if (errno != EEXIST) return Error::from_errno(errno);
    }
}

Status replace_whole_file(const std::string& path, std::string_view bytes) {
    QUORVEL_ASSIGN_OR_RETURN(const std::string temporary, reserve_temporary_path(path));
    ReplaceOptions options;
    options.durable = true;
    return replace_file_atomically(
        path, temporary,
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
        options);
}

Result<bool> replace_if_not_regular_file(const std::string& path, std::string_view appended) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || S_ISREG(info.st_mode)) return false;
    QUORVEL_TRY(replace_whole_file(path, appended));
    return true;
}

Status create_directory_all(const std::string& path) {
    std::error_code error;
    std::filesystem::create_directories(path, error);
    if (error) return Error::from_errno(error.value());
    return Ok{};
}

}  // namespace quorvel::common

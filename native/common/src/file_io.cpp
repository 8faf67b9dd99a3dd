/*
 * Reads files whole under a size limit, and replaces files by writing a temporary one and renaming
 * it over the old. A read goes through open_regular_file, which hands back a blocking descriptor
 * of a regular file, then takes the length from fstat to size the buffer that read_to_end fills. A
 * replacement writes, optionally syncs, closes and renames, in that order, and a durable one then
 * syncs the folder too. System failures come back as an Error made from errno, so errno must be
 * read before another call can change it.
 */
#include "quorvel/common/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <new>
#include <string>

#include "quorvel/common/fd_io.h"
#include "quorvel/common/unique_fd.h"

namespace quorvel::common {

namespace {

constexpr size_t UNKNOWN_SIZE_CHUNK_BYTES = 65536;

// "a/b" gives "a", and a bare "b" gives ".". "/b" needs its own case, since the text before its
// slash is empty and names no folder.
std::string parent_directory(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// is_file_too_large recognises this error by its first words, so FILE_TOO_LARGE_TEXT has to stay
// at the front.
Error too_large(uint64_t size, uint64_t max_bytes) {
    return Error(std::string(FILE_TOO_LARGE_TEXT) + ": " + std::to_string(size) + " bytes (max " +
                 std::to_string(max_bytes) + ")");
}

// Reads `fd` to its end into a buffer of `initial_bytes`, grown as needed
// up to `max_bytes` (a file may grow while it is read).
Result<std::vector<uint8_t>> read_to_end(int fd, size_t initial_bytes, uint64_t max_bytes) {
    std::vector<uint8_t> bytes(initial_bytes);
    size_t filled = 0;
    for (;;) {
        if (filled == bytes.size()) {
            if (filled > max_bytes) return too_large(filled, max_bytes);
            // The buffer may reach one byte past the limit, and that byte is how an oversized file
            // is noticed. With a limit of 1000, a full buffer of 600 grows to 1001, not 1200; once
            // 1001 bytes are filled, the check above refuses the file. `initial_bytes` must not be
            // zero, since doubling would leave it at zero.
            bytes.resize(static_cast<size_t>(std::min<uint64_t>(bytes.size() * 2, max_bytes + 1)));
        }
        const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            return Error::from_errno(errno);
        }
        if (got == 0) break;
        filled += static_cast<size_t>(got);
    }
    if (filled > max_bytes) return too_large(filled, max_bytes);
    bytes.resize(filled);
    return bytes;
}

}  // namespace

bool is_file_too_large(const Error& error) {
    return std::string_view(error.messages().back()).starts_with(FILE_TOO_LARGE_TEXT);
}

// O_NONBLOCK lets the open of a FIFO without a writer return at once, and O_NOCTTY keeps a
// terminal from becoming the controlling one. The type is then checked on the open descriptor, not
// on the path, so it holds for the very file that will be read.
Result<UniqueFd> open_regular_file(const std::string& path, LinkPolicy links) {
    const int no_follow = links == LinkPolicy::Refuse ? O_NOFOLLOW : 0;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | no_follow));
    // With O_NOFOLLOW, ELOOP says that the path itself is a link.
    if (!fd.valid() && no_follow != 0 && errno == ELOOP) return Error(NOT_A_REGULAR_FILE_TEXT);
    if (!fd.valid()) return Error::from_errno(errno);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return Error::from_errno(errno);
    if (!S_ISREG(info.st_mode)) return Error(NOT_A_REGULAR_FILE_TEXT);
    // Non-blocking mode was wanted only for the open; callers get a descriptor with ordinary
    // blocking reads.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return Error::from_errno(errno);
    return fd;
}

// The buffer is sized once from the file's length (plus one byte, so the
// read that meets the end needs no growth); a file whose length is unknown
// (as in /proc) or changing grows it as it goes.
Result<std::vector<uint8_t>> read_whole_file(const std::string& path) {
    QUORVEL_ASSIGN_OR_RETURN(UniqueFd fd, open_regular_file(path));
    struct stat info {};
    const bool sized = ::fstat(fd.get(), &info) == 0 && info.st_size > 0;
    // The limit is one below the largest size_t because read_to_end adds one to it, which would
    // otherwise wrap to zero.
    return read_to_end(fd.get(),
                       sized ? static_cast<size_t>(info.st_size) + 1 : UNKNOWN_SIZE_CHUNK_BYTES,
                       std::numeric_limits<size_t>::max() - 1);
}

Result<std::vector<uint8_t>> read_regular_file(const std::string& path, uint64_t max_bytes,
                                               LinkPolicy links) {
    QUORVEL_ASSIGN_OR_RETURN(UniqueFd fd, open_regular_file(path, links));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return Error::from_errno(errno);
    const auto size = static_cast<uint64_t>(info.st_size);
    // Refused before any buffer is allocated. read_to_end checks the limit again, for a file that
    // grows after this look.
    if (size > max_bytes) return too_large(size, max_bytes);
    try {
        return read_to_end(fd.get(), static_cast<size_t>(size) + 1, max_bytes);
    } catch (const std::bad_alloc&) {
        return Error("not enough memory to read " + std::to_string(size) + " bytes");
    }
}

Status full_fsync(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return Error::from_errno(errno);
    }
    return Ok{};
}

// A rename changes the folder's entry, not the file, so syncing the file alone does not make its
// new name last through a crash.
Status fsync_parent_directory(const std::string& path) {
    UniqueFd dir(::open(parent_directory(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return Error::from_errno(errno);
    return full_fsync(dir.get());
}

Status replace_file_atomically(const std::string& path, const std::string& temp_path,
                               std::span<const uint8_t> bytes, ReplaceOptions options) {
    return replace_file_atomically_with(
        path, temp_path, [bytes](int fd) { return write_all(fd, bytes); }, options);
}

// `temp_path` must be on the same file system as `path`, or the rename fails. `write` only borrows
// the descriptor and must not close it. The content is synced before the rename, so that after a
// crash the name does not lead to data that never reached the disk.
Status replace_file_atomically_with(const std::string& path, const std::string& temp_path,
                                    const std::function<Status(int fd)>& write,
                                    ReplaceOptions options) {
    // QUORVEL_TRY returns from the lambda only, so every failure up to the close meets in the one
    // place below that removes the temporary file.
    auto written = [&]() -> Status {
        // A link at the temporary name is not followed out of the folder.
        UniqueFd fd(::open(temp_path.c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                           0644));
        if (!fd.valid()) return Error::from_errno(errno);
        QUORVEL_TRY(write(fd.get()));
        if (options.durable) QUORVEL_TRY(full_fsync(fd.get()));
        // release() gives up ownership, so the destructor does not close the descriptor a second
        // time, and the result of close, which may report a late write error, can be checked.
        if (::close(fd.release()) != 0) return Error::from_errno(errno);
        return Ok{};
    }();
    if (!written.ok()) {
        ::unlink(temp_path.c_str());
        return written;
    }
    if (std::rename(temp_path.c_str(), path.c_str()) != 0) {
        // Saved first, because unlink may overwrite errno.
        const int rename_errno = errno;
        if (!options.keep_temp_after_failed_rename) ::unlink(temp_path.c_str());
        return Error::from_errno(rename_errno);
    }
    // `path` already holds the new content here; an error now says only that the rename may not
    // outlast a crash.
    if (options.durable) QUORVEL_TRY(fsync_parent_directory(path));
    return Ok{};
}

}  // namespace quorvel::common

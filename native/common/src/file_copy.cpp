/*
 * Copies a regular file by the cheapest means the file system offers: a clone that shares the
 * data, then copy_file_range, then a plain read and write loop. clone_or_copy_file() writes
 * straight into the destination, while replace_with_copy() fills a temporary file, syncs it and
 * renames it over the destination, so that readers of that name see the old contents or the
 * complete new ones.
 */
#include "quorvel/common/file_copy.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "quorvel/common/file_io.h"
#include "quorvel/common/file_write.h"
#include "quorvel/common/unique_fd.h"

namespace quorvel::common {

namespace {

constexpr size_t COPY_CHUNK_BYTES = 1 << 20;

// Errors after which copy_file_range cannot work for this pair of files and
// the plain loop must take over.
bool copy_range_unsupported(int error) {
    return error == EXDEV || error == ENOSYS || error == EINVAL || error == EOPNOTSUPP ||
           error == EBADF || error == EPERM;
}

// Copies from the given offsets to the end of `from` with read and write.
Status copy_with_read_write(int from, int to, off_t offset) {
    std::vector<uint8_t> buffer(COPY_CHUNK_BYTES);
    for (;;) {
        const ssize_t got = ::pread(from, buffer.data(), buffer.size(), offset);
        if (got < 0) {
            if (errno == EINTR) continue;
            return Error::from_errno(errno);
        }
        if (got == 0) return Ok{};
        size_t written = 0;
        while (written < static_cast<size_t>(got)) {
            // pwrite may take fewer bytes than asked, so the rest of the chunk is written from
            // where it stopped.
            const ssize_t n =
                ::pwrite(to, buffer.data() + written, static_cast<size_t>(got) - written,
                         offset + static_cast<off_t>(written));
            if (n < 0) {
                if (errno == EINTR) continue;
                return Error::from_errno(errno);
            }
            written += static_cast<size_t>(n);
        }
        // One offset serves both files, so it moves on once the chunk is fully written.
        offset += got;
    }
}

Status copy_contents(int from, int to) {
    if (::ioctl(to, FICLONE, from) == 0) return Ok{};
    loff_t in_offset = 0;
    loff_t out_offset = 0;
    for (;;) {
        // The kernel advances both offsets by the bytes copied. Both start at 0 and stay equal,
        // which is why in_offset alone tells the fallback where to resume in either file.
        const ssize_t n = ::copy_file_range(from, &in_offset, to, &out_offset, COPY_CHUNK_BYTES, 0);
        if (n > 0) continue;
        if (n == 0) return Ok{};
        if (errno == EINTR) continue;
        if (copy_range_unsupported(errno)) {
            // Whatever the kernel copied so far stays; the loop goes on from there.
            return copy_with_read_write(from, to, static_cast<off_t>(in_offset));
        }
        return Error::from_errno(errno);
    }
}

}  // namespace

Status clone_or_copy_file(const std::string& from, const std::string& to) {
    QUORVEL_ASSIGN_OR_RETURN(UniqueFd source, open_regular_file(from));
    QUORVEL_ASSIGN_OR_RETURN(UniqueFd destination, create_or_truncate_file(to));
    QUORVEL_TRY(copy_contents(source.get(), destination.get()));
    // Closed by hand because close can report a late write error that the destructor could not
    // return; release() keeps the descriptor from being closed twice.
    if (::close(destination.release()) != 0) return Error::from_errno(errno);
    return Ok{};
}

Status replace_with_copy(const std::string& from, const std::string& to) {
    QUORVEL_ASSIGN_OR_RETURN(UniqueFd source, open_regular_file(from));
    QUORVEL_ASSIGN_OR_RETURN(const std::string temporary, reserve_temporary_path(to));
    const Status copied = [&]() -> Status {
        // No O_CREAT, so the reserved file must still exist, and O_NOFOLLOW makes the open fail if
        // its name is now a symbolic link.
        UniqueFd destination(::open(temporary.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!destination.valid()) return Error::from_errno(errno);
        QUORVEL_TRY(copy_contents(source.get(), destination.get()));
        // The data must reach the disk before the rename; otherwise a crash could leave the final
        // name on an incomplete file.
        QUORVEL_TRY(full_fsync(destination.get()));
        if (::close(destination.release()) != 0) return Error::from_errno(errno);
        if (std::rename(temporary.c_str(), to.c_str()) != 0) return Error::from_errno(errno);
        return Ok{};
    }();
    // On failure the old destination is still in place, and just the temporary file is removed.
    if (!copied.ok()) {
        ::unlink(temporary.c_str());
        return copied;
    }
    // Makes the rename itself durable. An error here comes after the destination has already been
    // replaced.
    return fsync_parent_directory(to);
}

}  // namespace quorvel::common

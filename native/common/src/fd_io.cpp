#include "quorvel/common/fd_io.h"

#include <unistd.h>

#include <cerrno>

namespace quorvel::common {

Status write_all(int fd, std::span<const uint8_t> bytes) {
    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::from_errno(errno);
        }
        written += static_cast<size_t>(n);
    }
    return Ok{};
}

Status pread_exact(int fd, uint64_t offset, std::span<uint8_t> out) {
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t n =
            ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::from_errno(errno);
        }
        if (n == 0) return Error("unexpected end of file");
        done += static_cast<size_t>(n);
    }
    return Ok{};
}

}  // namespace quorvel::common

/*
 * Wraps write, pread and poll so that short transfers and interrupting signals are handled in one
 * place. Callers get the whole transfer or an error, and the wait reports readiness or a passed
 * deadline.
 */
#include "quorvel/common/fd_io.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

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
        // End of file before the range is full is an error; the bytes read so far stay in the
        // output.
        if (n == 0) return Error("unexpected end of file");
        done += static_cast<size_t>(n);
    }
    return Ok{};
}

Result<bool> wait_for_descriptor(int fd, short events,
                                 std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // Rounded up, so 0.3 ms left waits 1 ms instead of counting as already passed.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) return false;
        pollfd waiting{fd, events, 0};
        // poll takes an int, so a longer wait is cut to INT_MAX and the loop starts another.
        const int ready = ::poll(&waiting, 1, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return Error::from_errno(errno);
    }
}

}  // namespace quorvel::common

/*
 * Writes to a descriptor and fails with the configured message if no room appears within the
 * silence limit. The write is tried first, and a short count is returned as it is, leaving the
 * rest to the caller.
 */
#include "quorvel/common/silence_limited_writer.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "quorvel/common/fd_io.h"

namespace quorvel::common {

Result<size_t> SilenceLimitedFdWriter::write_some(std::span<const char> bytes) {
    if (fd_ < 0) return Error::from_errno(EBADF);
    using Clock = std::chrono::steady_clock;
    // Set once, so retries and waits share one limit.
    const Clock::time_point deadline = Clock::now() + silence_limit_;
    for (;;) {
        // Needs a non-blocking descriptor; a blocking one would wait here, outside the deadline.
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n >= 0) return static_cast<size_t>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Error::from_errno(errno);
        // The pipe is full: wait for room, or an error that the write
        // reports.
        QUORVEL_ASSIGN_OR_RETURN(const bool room, wait_for_descriptor(fd_, POLLOUT, deadline));
        if (!room) {
            went_silent_ = true;
            return Error(silence_message_);
        }
    }
}

}  // namespace quorvel::common

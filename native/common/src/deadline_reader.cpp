#include "quorvel/common/deadline_reader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "quorvel/common/fd_io.h"

namespace quorvel::common {

Result<size_t> DeadlineFdReader::read_some(std::span<char> buffer) {
    // poll(2) ignores a negative descriptor instead of failing on it.
    if (fd_ < 0) return Error::from_errno(EBADF);
    for (;;) {
        // Checked before every read, so that a peer that never stops
        // writing cannot keep the reader past the deadline.
        QUORVEL_ASSIGN_OR_RETURN(const bool ready, wait_for_descriptor(fd_, POLLIN, deadline_));
        if (!ready) {
            missed_deadline_ = true;
            return Error(deadline_message_);
        }
        // Readable, closed (POLLHUP) or failed (POLLERR): read reports which.
        const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        if (n >= 0) return static_cast<size_t>(n);
        if (errno == EINTR || errno == EAGAIN) continue;
        return Error::from_errno(errno);
    }
}

}  // namespace quorvel::common

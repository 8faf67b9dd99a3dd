#include "quorvel/common/deadline_reader.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "quorvel/common/fd_io.h"

namespace quorvel::common {

Result<size_t> DeadlineFdReader::read_some(std::span<char> buffer) {
    // poll(2) ignores a negative descriptor instead of failing on it.
    if (fd_ < 0) return Error::from_errno(EBADF);
    for (;;) {
        // Checked before every read, so that a peer that never stops
        // writing cannot keep the reader past the deadline.
        const Clock::time_point wake =
            stall_check_ ? std::min(deadline_, Clock::now() + stall_check_->interval) : deadline_;
        QUORVEL_ASSIGN_OR_RETURN(const bool ready, wait_for_descriptor(fd_, POLLIN, wake));
        if (!ready) {
            const Clock::time_point now = Clock::now();
            if (now >= deadline_) {
                missed_deadline_ = true;
                return Error(deadline_message_);
            }
            if (stall_check_->stalled(now)) {
                found_stalled_ = true;
                return Error(stall_check_->message);
            }
            continue;
        }
        // Readable, closed (POLLHUP) or failed (POLLERR): read reports which.
        const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        if (n >= 0) return static_cast<size_t>(n);
        if (errno == EINTR || errno == EAGAIN) continue;
        return Error::from_errno(errno);
    }
}

}  // namespace quorvel::common

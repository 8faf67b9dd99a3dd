#include "quorvel/common/deadline_reader.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace quorvel::common {

Result<size_t> DeadlineFdReader::read_some(std::span<char> buffer) {
    // poll(2) ignores a negative descriptor instead of failing on it.
    if (fd_ < 0) return Error::from_errno(EBADF);
    for (;;) {
        // Checked before every read, so that a peer that never stops
        // writing cannot keep the reader past the deadline; recomputed on
        // every pass, so that interrupted waits and the cap on one poll's
        // timeout never stretch it.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
        if (left <= 0) {
            missed_deadline_ = true;
            return Error(deadline_message_);
        }
        pollfd waiting{fd_, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return Error::from_errno(errno);
        }
        if (ready == 0) continue;
        // Readable, closed (POLLHUP) or failed (POLLERR): read reports which.
        const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        if (n >= 0) return static_cast<size_t>(n);
        if (errno == EINTR || errno == EAGAIN) continue;
        return Error::from_errno(errno);
    }
}

}  // namespace quorvel::common

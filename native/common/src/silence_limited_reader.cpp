#include "quorvel/common/silence_limited_reader.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace quorvel::common {

Result<size_t> SilenceLimitedFdReader::read_some(std::span<char> buffer) {
    // poll(2) ignores a negative descriptor instead of failing on it.
    if (fd_ < 0) return Error::from_errno(EBADF);
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + silence_limit_;
    for (;;) {
        // Recomputed on every pass, so that interrupted waits and the cap on
        // one poll's timeout never stretch the limit.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            went_silent_ = true;
            return Error(silence_message_);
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

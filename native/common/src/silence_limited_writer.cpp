#include "quorvel/common/silence_limited_writer.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace quorvel::common {

Result<size_t> SilenceLimitedFdWriter::write_some(std::span<const char> bytes) {
    if (fd_ < 0) return Error::from_errno(EBADF);
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + silence_limit_;
    for (;;) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n >= 0) return static_cast<size_t>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Error::from_errno(errno);
        // The pipe is full: wait for room, the deadline recomputed on every
        // pass so that interrupted waits never stretch it.
        for (;;) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                went_silent_ = true;
                return Error(silence_message_);
            }
            pollfd waiting{fd_, POLLOUT, 0};
            const int ready =
                ::poll(&waiting, 1, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
            if (ready > 0) break;  // room, or an error that the write reports
            if (ready < 0 && errno != EINTR) return Error::from_errno(errno);
        }
    }
}

}  // namespace quorvel::common

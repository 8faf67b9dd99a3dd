#include "quorvel/common/child_output.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace quorvel::common {

Result<ChildOutput> run_child_collecting_output(SpawnOptions options,
                                                std::span<const int> default_signals) {
    options.pipe_stdin = true;
    options.pipe_stdout = true;
    options.pipe_stderr = true;
    QUORVEL_ASSIGN_OR_RETURN(ChildProcess child, ChildProcess::spawn(options, default_signals));
    child.take_stdin().reset();

    UniqueFd streams[2] = {child.take_stdout(), child.take_stderr()};
    ChildOutput output;
    std::string* sinks[2] = {&output.standardOutput, &output.standardError};
    char buffer[8192];
    while (streams[0].valid() || streams[1].valid()) {
        pollfd ready[2];
        nfds_t count = 0;
        int which[2];
        for (int i = 0; i < 2; ++i) {
            if (!streams[i].valid()) continue;
            ready[count] = pollfd{streams[i].get(), POLLIN, 0};
            which[count++] = i;
        }
        if (::poll(ready, count, -1) < 0) {
            if (errno == EINTR) continue;
            return Error::from_errno(errno);
        }
        for (nfds_t k = 0; k < count; ++k) {
            if (ready[k].revents == 0) continue;
            const ssize_t n = ::read(ready[k].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[which[k]]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0) {
                streams[which[k]].reset();
            } else if (errno != EINTR && errno != EAGAIN) {
                return Error::from_errno(errno);
            }
        }
    }
    QUORVEL_ASSIGN_OR_RETURN(output.waitStatus, child.wait());
    return output;
}

}  // namespace quorvel::common

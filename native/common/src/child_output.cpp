#include "quorvel/common/child_output.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <thread>

namespace quorvel::common {

namespace {

using Clock = std::chrono::steady_clock;

// Longer limits are taken as this one, whose deadline the clock can still
// hold: a century.
constexpr std::chrono::milliseconds LONGEST_TIME_LIMIT = std::chrono::hours(24 * 365 * 100);

// Milliseconds left before `deadline`, rounded up so that a wait never ends
// just short of it; 0 once it has passed.
int64_t milliseconds_left(Clock::time_point deadline) {
    return std::max<int64_t>(
        0, std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count());
}

Error time_limit_error(const std::string& program, std::chrono::milliseconds time_limit) {
    char seconds[32];
    const auto written = std::to_chars(seconds, seconds + sizeof seconds,
                                       static_cast<double>(time_limit.count()) / 1000.0);
    return Error(program + " did not finish within " + std::string(seconds, written.ptr) + " s");
}

// Reads both streams into their sinks until each has ended; false when the
// deadline came first.
Result<bool> read_until_closed(UniqueFd (&streams)[2], std::string* (&sinks)[2],
                               Clock::time_point deadline) {
    char buffer[8192];
    while (streams[0].valid() || streams[1].valid()) {
        const int64_t left = milliseconds_left(deadline);
        if (left == 0) return false;
        pollfd ready[2];
        nfds_t count = 0;
        int which[2];
        for (int i = 0; i < 2; ++i) {
            if (!streams[i].valid()) continue;
            ready[count] = pollfd{streams[i].get(), POLLIN, 0};
            which[count++] = i;
        }
        const int polled = ::poll(ready, count, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
        if (polled < 0) {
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
    return true;
}

// A child that has closed its outputs nearly always exits at once, so the
// first look usually finds it; the pause between looks grows to 50 ms for
// one that lingers.
bool reaped_before(ChildProcess& child, Clock::time_point deadline) {
    std::chrono::milliseconds pause(1);
    while (!child.try_wait()) {
        const int64_t left = milliseconds_left(deadline);
        if (left == 0) return false;
        std::this_thread::sleep_for(std::min(pause, std::chrono::milliseconds(left)));
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    return true;
}

}  // namespace

Result<ChildOutput> run_child_collecting_output(SpawnOptions options,
                                                std::chrono::milliseconds time_limit,
                                                std::span<const int> default_signals) {
    options.pipe_stdin = true;
    options.pipe_stdout = true;
    options.pipe_stderr = true;
    const Clock::time_point deadline = Clock::now() + std::min(time_limit, LONGEST_TIME_LIMIT);
    QUORVEL_ASSIGN_OR_RETURN(ChildProcess child, ChildProcess::spawn(options, default_signals));
    child.take_stdin().reset();
    ChildOutput output;
    output.pid = child.pid();

    UniqueFd streams[2] = {child.take_stdout(), child.take_stderr()};
    std::string* sinks[2] = {&output.standard_output, &output.standard_error};
    QUORVEL_ASSIGN_OR_RETURN(const bool closed, read_until_closed(streams, sinks, deadline));
    if (!closed || !reaped_before(child, deadline)) {
        // SIGKILL cannot be caught, so the wait after it is short.
        (void)child.kill();
        QUORVEL_ASSIGN_OR_RETURN(output.wait_status, child.wait());
        // A child that exited by itself just before the kill did finish,
        // unless something it left behind still held its outputs open.
        const bool killed =
            WIFSIGNALED(output.wait_status) && WTERMSIG(output.wait_status) == SIGKILL;
        if (!closed || killed)
            output.time_limit_error = time_limit_error(options.program, time_limit);
        return output;
    }
    QUORVEL_ASSIGN_OR_RETURN(output.wait_status, child.wait());
    return output;
}

}  // namespace quorvel::common

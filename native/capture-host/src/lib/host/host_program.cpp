#include "lib/host/host_program.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "lib/audio/host_ignored_signals.h"
#include "lib/host/host_request_loop.h"
#include "lib/host/termination_signals.h"

namespace quorvel::host {

namespace {

// A standard descriptor the host was started without is held by /dev/null,
// opened for reading only, so that no descriptor the host opens later (the
// signal watch, a track) takes its number: input then ends at once, and
// writes fail as on a closed descriptor.
void hold_closed_standard_descriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int held = ::open("/dev/null", O_RDONLY);
        if (held >= 0 && held != fd) {
            ::dup2(held, fd);
            ::close(held);
        }
    }
}

}  // namespace

int run_host_program() {
    hold_closed_standard_descriptors();
    // Writing to a closed standard output, or past a file-size limit, then
    // fails with an error the host reports, instead of ending it silently.
    for (const int signal_number : HOST_IGNORED_SIGNALS) signal(signal_number, SIG_IGN);
    const common::Status outcome = []() -> common::Status {
        QUORVEL_ASSIGN_OR_RETURN(const TerminationSignals signals,
                                 TerminationSignals::block_and_watch());
        return run_host_request_loop(signals);
    }();
    if (!outcome.ok()) {
        std::fputs(outcome.error().report().c_str(), stderr);
        return 1;
    }
    return 0;
}

}  // namespace quorvel::host

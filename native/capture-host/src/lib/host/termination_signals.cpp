/*
 * Blocks three termination signals in the calling thread, then opens a signalfd that turns their
 * arrival into a readable descriptor.
 */
#include "lib/host/termination_signals.h"

#include <signal.h>
#include <sys/signalfd.h>

#include <cerrno>

namespace quorvel::host {

namespace {

sigset_t termination_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

common::Result<TerminationSignals> TerminationSignals::block_and_watch() {
    const sigset_t set = termination_set();
    if (const int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0)
        return common::Error::from_errno(rc);
    // The mask comes first: until it is set, a signal would still take its default action.
    common::UniqueFd fd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!fd.valid()) {
        // Copied before the next call can change errno.
        const int error = errno;
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        return common::Error::from_errno(error);
    }
    return TerminationSignals(std::move(fd));
}

}  // namespace quorvel::host

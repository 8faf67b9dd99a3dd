#include "lib/host/host_program.h"

#include <signal.h>

#include <cstdio>

#include "lib/host/host_request_loop.h"
#include "lib/host/termination_signals.h"

namespace quorvel::host {

int run_host_program() {
    // Writing to a closed standard output then fails with an error that the
    // loop reports, instead of ending the process silently.
    signal(SIGPIPE, SIG_IGN);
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

#include "lib/host/host_program.h"

#include <signal.h>

#include <cstdio>

#include "lib/audio/host_ignored_signals.h"
#include "lib/host/host_request_loop.h"
#include "lib/host/termination_signals.h"
#include "quorvel/common/standard_descriptors.h"

namespace quorvel::host {

int run_host_program() {
    common::hold_closed_standard_descriptors();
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

#pragma once

#include "quorvel/common/result.h"
#include "quorvel/common/unique_fd.h"

namespace quorvel::host {

// SIGTERM, SIGINT and SIGHUP, taken out of their default action (which
// would end the host with its tracks' headers unwritten) and made readable
// on a descriptor instead, so the request loop can end as it does at the
// end of its input. Built on the main thread before any other thread
// starts: the threads inherit the blocked set, so none of them is ever
// interrupted by these signals, and a signal waits on the descriptor until
// the loop looks. The signals stay blocked for the rest of the process:
// one that comes while the loop ends must not cut its release short.
class TerminationSignals {
public:
    static common::Result<TerminationSignals> block_and_watch();

    // Readable once one of the signals has arrived; nothing reads it, so it
    // stays readable.
    int fd() const { return fd_.get(); }

private:
    explicit TerminationSignals(common::UniqueFd fd) : fd_(std::move(fd)) {}
    common::UniqueFd fd_;
};

}  // namespace quorvel::host

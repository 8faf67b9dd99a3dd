#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <span>
#include <string>

#include "quorvel/common/child_process.h"
#include "quorvel/common/error.h"
#include "quorvel/common/result.h"

namespace quorvel::common {

// What a child run to its end, or to its time limit, left behind.
struct ChildOutput {
    int wait_status = 0;  // the raw status, for WIFEXITED and friends
    // The child's process id, for files it names after itself and leaves
    // behind when it is killed.
    pid_t pid = -1;
    std::string standard_output;
    std::string standard_error;
    // Set when the child was still running at its time limit and was killed
    // for it ("afconvert did not finish within 60 s"); wait_status then shows
    // the SIGKILL, and the outputs hold what it wrote until then.
    std::optional<Error> time_limit_error;
};

// Starts `options.program` with its standard output and standard error on
// pipes (whatever `options` says about them) and its standard input on a
// pipe closed at once, so it reads an empty input instead of ours. Both
// outputs are read to their end together, so a child that fills one pipe
// while we wait on the other cannot stall, then the child is reaped; a
// child that has not exited within `time_limit` of its start is killed and
// reaped instead. Fails when it cannot be started, read or waited for; a
// failure after the start kills and reaps it.
Result<ChildOutput> run_child_collecting_output(SpawnOptions options,
                                                std::chrono::milliseconds time_limit,
                                                std::span<const int> default_signals = {});

}  // namespace quorvel::common

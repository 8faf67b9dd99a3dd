#pragma once

#include <signal.h>

namespace quorvel::host {

// Signals the host ignores, so that a write to a closed pipe or past a
// file-size limit fails with an error the host reports instead of ending
// it with its tracks' headers unwritten. Every program the host starts gets
// them back at their default action: exec would pass the ignoring on.
inline constexpr int HOST_IGNORED_SIGNALS[] = {SIGPIPE, SIGXFSZ};

}  // namespace quorvel::host

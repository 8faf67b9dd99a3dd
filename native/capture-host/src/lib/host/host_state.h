#pragma once

#include <optional>

#include "lib/audio/stderr_line_writer.h"
#include "lib/session/active_session.h"

namespace quorvel::host {

// What the request loop owns for its whole run and hands to every command.
struct HostState {
    // Empty at start; at most one session at a time.
    std::optional<ActiveSession> session;
    // The one standard-error writer of the host, shared with every server
    // the live transcribers start.
    StderrLineWriter host_stderr;
};

}  // namespace quorvel::host

#pragma once

#include "lib/host/host_state.h"
#include "lib/protocol/host_output.h"
#include "lib/protocol/native_host_request.h"
#include "quorvel/common/result.h"

namespace quorvel::host {

struct DispatchSuccess {
    // False only after a successful shutdown.
    bool keep_running = true;
};

// On success the command has written its own response (and any events
// before it); on failure nothing has been written for its response, and the
// caller answers with the error's chain.
using DispatchResult = common::Result<DispatchSuccess>;

DispatchResult dispatch_host_command(HostState& state, const NativeHostRequest& request,
                                     HostOutput& output);

}  // namespace quorvel::host

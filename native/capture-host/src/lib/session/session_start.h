#pragma once

#include "lib/host/host_dispatch.h"

namespace quorvel::host {

inline constexpr const char* SESSION_ALREADY_ACTIVE_TEXT =
    "A native capture session is already active.";
inline constexpr const char* TITLE_REQUIRED_TEXT = "A recording title is required.";
inline constexpr const char* START_DATE_REQUIRED_TEXT = "A recording start date is required.";
inline constexpr const char* MODEL_NOT_SELECTED_TEXT =
    "Download and select a managed local STT model in Settings before starting capture.";

// The startSession command: refuses a request it cannot start with its own
// answer; otherwise prepares the meeting folder, starts both recorders and
// both live transcribers, installs the session and answers with the
// folder's bundle. Errors after the checks are returned unchanged; the
// application's folder is then left as it was (a folder the host made
// itself keeps what was made). When its earlier files cannot all be put
// back, the error and a line on standard error say so and where they are.
DispatchResult start_session(HostState& state, const NativeHostRequest& request,
                             HostOutput& output);

}  // namespace quorvel::host

#pragma once

#include <optional>

namespace quorvel::host {

// The recording session that startSession installs in the loop's session
// slot. It has no members until session start is built; the slot and its
// release are already where the loop expects them.
struct ActiveSession {};

// Lets go of the session in the slot without finalizing it (no event, no
// response, no meeting file); the slot is empty afterwards.
void release_active_session(std::optional<ActiveSession>& slot);

}  // namespace quorvel::host

#include "lib/session/active_session.h"

namespace quorvel::host {

void release_active_session(std::optional<ActiveSession>& slot) { slot.reset(); }

}  // namespace quorvel::host

#pragma once

// Waiting on a live sound server by condition, never for a fixed time: a
// busy machine may take long, and an idle one should not wait at all.

#include <chrono>
#include <functional>

namespace quorvel::platform::testing_support {

// Checks `done` every few milliseconds until it holds (true) or `limit`
// has passed (false).
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace quorvel::platform::testing_support

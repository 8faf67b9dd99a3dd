/*
 * Polls a condition against a steady-clock deadline, testing it before each sleep, so one that
 * already holds returns true without waiting.
 */
#include "quorvel/platform/testing/eventually.h"

#include <thread>

namespace quorvel::platform::testing_support {

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace quorvel::platform::testing_support

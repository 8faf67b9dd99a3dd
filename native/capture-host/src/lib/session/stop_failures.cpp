/*
 * Keeps the first error whole, causes included, as the stop's outcome and sends each later one to
 * standard error, so the order in which steps add their failures decides which one is answered.
 */
#include "lib/session/stop_failures.h"

#include <utility>

namespace quorvel::host {

void StopFailures::add(common::Error error) {
    if (!first_) {
        first_ = std::move(error);
        return;
    }
    host_stderr_.write_line(HOST_STDERR_PREFIX, "stop also failed: " + error.chain_text());
}

void StopFailures::add(common::Status status) {
    if (!status.ok()) add(std::move(status).error());
}

std::optional<std::string> StopFailures::first_text() const {
    if (!first_) return std::nullopt;
    return first_->chain_text();
}

common::Status StopFailures::outcome() const {
    if (first_) return *first_;
    return common::Ok{};
}

}  // namespace quorvel::host

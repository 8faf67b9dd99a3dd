/*
 * Assembles a prefixed line in one buffer and hands it to standard error whole.
 */
#include "pulse_host_line.h"

#include <unistd.h>

#include <span>
#include <string>

#include "quorvel/common/fd_io.h"

namespace quorvel::platform {

void write_host_line(std::string_view text) {
    std::string line;
    // The extra 1 is the line feed: "abc" after the 20-character prefix needs 24.
    line.reserve(HOST_LINE_PREFIX.size() + text.size() + 1);
    line.append(HOST_LINE_PREFIX).append(text).push_back('\n');
    // Nothing could report a failed write.
    (void)common::write_all(
        STDERR_FILENO,
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
}

}  // namespace quorvel::platform

#include "pulse_host_line.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace quorvel::platform {

void write_host_line(std::string_view text) {
    std::string line;
    line.reserve(HOST_LINE_PREFIX.size() + text.size() + 1);
    line.append(HOST_LINE_PREFIX).append(text).push_back('\n');
    size_t written = 0;
    while (written < line.size()) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // nothing could report it
        written += static_cast<size_t>(n);
    }
}

}  // namespace quorvel::platform

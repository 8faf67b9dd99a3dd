/*
 * Finds the path of the running program by reading the /proc/self/exe link.
 */
#include "quorvel/common/executable_path.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace quorvel::common {

Result<std::string> current_executable_path() {
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0) return Error::from_errno(errno);
        // readlink cuts a long path silently, so a result that fills the buffer is tried again at
        // twice the size.
        if (static_cast<size_t>(length) < buffer.size()) {
            return std::string(buffer.data(), static_cast<size_t>(length));
        }
        buffer.resize(buffer.size() * 2);  // possibly truncated
    }
}

}  // namespace quorvel::common

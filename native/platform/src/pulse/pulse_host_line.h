#pragma once

#include <string_view>

namespace quorvel::platform {

// The backend's own lines on standard error carry the prefix of the host
// whose process it serves, so that a sound server's failure and its reason
// read in the user's log as the host's own.
inline constexpr std::string_view HOST_LINE_PREFIX = "[QuorvelNativeHost] ";

// Writes the prefix, `text` and a line feed with one write, so that lines
// of other threads never land inside it.
void write_host_line(std::string_view text);

}  // namespace quorvel::platform

#pragma once

#include <string_view>

namespace quorvel::host {

// Starts every line the host itself writes to standard error, so that its
// lines are told from the server's relayed ones. It lives with the recorders
// because they write such lines too and may not include from the rest of lib/.
inline constexpr std::string_view HOST_STDERR_PREFIX = "[QuorvelNativeHost] ";

}  // namespace quorvel::host

#pragma once

#include <string>

#include "quorvel/common/result.h"

namespace quorvel::common {

// The absolute path of the running program (from /proc/self/exe).
Result<std::string> current_executable_path();

}  // namespace quorvel::common

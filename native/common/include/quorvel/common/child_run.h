#pragma once

#include <string>
#include <vector>

#include "quorvel/common/result.h"

namespace quorvel::common {

// Runs a tool to its end through run_child_collecting_output (standard
// input closed at once, both outputs read together) and drops what it
// wrote. `program` is a path or a name looked up on PATH. Gives the raw
// wait status, or the error of starting the program.
Result<int> run_discarding_output(const std::string& program, const std::vector<std::string>& args);

}  // namespace quorvel::common

#pragma once

#include <string>
#include <vector>

#include "quorvel/common/result.h"

namespace quorvel::common {

// Runs a tool to its end: its standard input closed at once, its standard
// output and error read and dropped (both at the same time, so that a
// chatty tool cannot stall on a full pipe). `program` is a path or a name
// looked up on PATH. Gives the raw wait status, or the error of starting
// the program.
Result<int> run_discarding_output(const std::string& program, const std::vector<std::string>& args);

}  // namespace quorvel::common

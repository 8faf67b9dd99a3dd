#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace quorvel::stt {

// The "--cancel-echo" mode: `args_after_flag` must be the microphone,
// reference and output paths. Prints the report line on `out` and returns 0;
// on any failure prints the fatal-error report on `err` and returns 1.
int run_echo_mode(const std::vector<std::string>& args_after_flag, std::FILE* out, std::FILE* err);

}  // namespace quorvel::stt

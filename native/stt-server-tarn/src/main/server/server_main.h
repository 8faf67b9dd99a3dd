#pragma once

#include <string>
#include <vector>

#include "quorvel/common/result.h"

namespace quorvel::stt {

inline constexpr const char* DISABLE_PROCESS_WORKER_VARIABLE = "QUORVEL_STT_DISABLE_PROCESS_WORKER";

// Runs the server on standard input and output: with a worker child by
// default, doing its own model work when `args` hold the worker flag or the
// variable above is present (with any value).
common::Status server_main(const std::vector<std::string>& args);

}  // namespace quorvel::stt

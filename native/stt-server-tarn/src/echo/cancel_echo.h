#pragma once

#include <string>

#include "echo/echo_report.h"
#include "quorvel/common/result.h"

namespace quorvel::stt {

// Removes the reference's echo from the microphone recording and writes the
// result to output_path (under a temporary name, then renamed). When no
// consistent delay is found it returns the not-applied report, loads no
// model and touches no file.
common::Result<EchoReport> cancel_echo(const std::string& microphone_path,
                                       const std::string& reference_path,
                                       const std::string& output_path);

}  // namespace quorvel::stt

#pragma once

#include <cstddef>
#include <string>

#include "echo/echo_report.h"
#include "echo/echo_signal.h"
#include "quorvel/common/result.h"

namespace quorvel::stt {

// Removes the reference's echo from the microphone recording and writes the
// result to output_path (under a temporary name, then renamed). When no
// consistent delay is found it returns the not-applied report, loads no
// model and touches no file. Both files are read in blocks of
// `block_samples` (at 16 kHz), a few times over, so memory stays the same
// at any length; the result does not depend on the block size.
common::Result<EchoReport> cancel_echo(const std::string& microphone_path,
                                       const std::string& reference_path,
                                       const std::string& output_path,
                                       size_t block_samples = ECHO_READ_BLOCK_SAMPLES);

}  // namespace quorvel::stt

#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "quorvel/common/result.h"

namespace quorvel::stt {

// A 16 kHz mono 16-bit WAV file of the samples (clamped to [-1, 1], scaled
// by 32767, truncated). Fails with "recording is too long" at 2^31 samples.
common::Result<std::vector<uint8_t>> encode_echo_wav(std::span<const float> samples);

// The output path with its extension replaced by "writing"; a last path
// component without an extension (a leading dot does not count) gets
// ".writing" appended.
std::string echo_temp_output_path(const std::string& output_path);

// Writes the bytes to the temporary path, then renames them onto the output
// path. Errors are the operating system's, without added context.
common::Status write_echo_output(const std::string& output_path, std::span<const uint8_t> bytes);

}  // namespace quorvel::stt

#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "quorvel/common/result.h"
#include "quorvel/common/wav_header.h"

namespace quorvel::stt {

// A 16 kHz mono 16-bit WAV file of the samples (clamped to [-1, 1], scaled
// by 32767, truncated). Fails with "recording is too long" at 2^31 samples.
common::Result<std::vector<uint8_t>> encode_echo_wav(std::span<const float> samples);

// The pieces of encode_echo_wav for a file written in blocks: the length
// check, the header for that many samples, and 2 bytes per sample.
common::Status check_echo_output_length(uint64_t samples);
std::array<uint8_t, common::WAV_HEADER_BYTES> echo_wav_header(uint64_t samples);
void encode_echo_samples(std::span<const float> samples, uint8_t* out);

// The output path with its extension replaced by "writing"; a last path
// component without an extension (a leading dot does not count) gets
// ".writing" appended.
std::string echo_temp_output_path(const std::string& output_path);

// Writes the bytes to the temporary path, then renames them onto the output
// path. Errors are the operating system's, without added context.
common::Status write_echo_output(const std::string& output_path, std::span<const uint8_t> bytes);

// write_echo_output for a file made piece by piece: `write` writes all of
// it to the temporary file's descriptor; its failure removes that file.
common::Status write_echo_output_with(const std::string& output_path,
                                      const std::function<common::Status(int fd)>& write);

}  // namespace quorvel::stt

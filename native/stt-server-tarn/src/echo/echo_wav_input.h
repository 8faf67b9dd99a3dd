#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "quorvel/common/result.h"

namespace quorvel::stt {

// Brings samples at `rate` to 16 kHz for echo removal: floor(n / step)
// outputs, box averages above 16 kHz, linear interpolation below.
std::vector<float> resample_for_echo(std::span<const float> samples, uint32_t rate);

// Reads a PCM16 WAV file and returns it as 16 kHz mono samples.
// Errors: "failed to read {path}", "invalid WAV {path}", each wrapping its cause.
common::Result<std::vector<float>> load_wav_for_echo(const std::string& path);

}  // namespace quorvel::stt

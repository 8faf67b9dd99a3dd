#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "quorvel/common/result.h"

namespace quorvel::stt {

// Linear interpolation to 16,000 Hz without filtering. `source_rate` must be
// at least 1; at 16,000 Hz, or with no samples, the input comes back as is.
std::vector<float> resample_to_16k(std::span<const float> samples, uint32_t source_rate);

// The integer rate to pass for a rate held as a 64-bit float:
// max(round-half-away-from-zero(rate), 1). Saturates: NaN, negative and
// values below 1 give 1; values from 4294967295 up, and +inf, give
// 4294967295.
uint32_t resampler_source_rate(double rate);

// The length resample_to_16k aims at for `count` samples at `source_rate`,
// saturating; computed without resampling, so that callers can refuse what
// would pass a bound before allocating it.
uint64_t resampled_length(uint64_t count, uint32_t source_rate);

// A request's samples at 16 kHz; "audio of {} samples at {} Hz is too long
// to resample to 16 kHz" (the rate as resampled from), before anything is
// allocated, when that would pass what any real request brings
// (STT_MAX_REQUEST_RESAMPLED_SAMPLES). The caller refuses rates that are not
// positive first ("invalid sample rate").
common::Result<std::vector<float>> resample_request_to_16k(std::span<const float> samples,
                                                           double sample_rate);

}  // namespace quorvel::stt

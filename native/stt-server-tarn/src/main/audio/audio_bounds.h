#pragma once

#include <cstdint>

#include "quorvel/common/frame_codec.h"

namespace quorvel::stt {

// How much audio one request or one file may bring, checked before anything
// is allocated for it. A rate from the client or a file (1 Hz is accepted)
// would otherwise size the 16 kHz copy without limit.

// A request's samples at 16 kHz: 2^26 (70 minutes). One frame carries at
// most about 4.2 million samples (each at least "0,"), 8.4 million at 16 kHz
// when sent at 8 kHz, so this is eight times what any real request can
// bring, and 256 MiB as floats.
inline constexpr uint64_t STT_MAX_REQUEST_RESAMPLED_SAMPLES = uint64_t{1} << 26;
static_assert(STT_MAX_REQUEST_RESAMPLED_SAMPLES >= 8 * (common::STT_FRAME_MAX_BYTES / 2) * 2);

// A WAV file's samples at 16 kHz: 2^31 (37 hours), what the largest RIFF
// data chunk holds of 16 kHz mono audio, and what echo removal can write.
inline constexpr uint64_t STT_MAX_FILE_RESAMPLED_SAMPLES = uint64_t{1} << 31;

// A WAV input file: at most 8 GiB, twice what a RIFF file can hold, so
// that tracks whose data runs to the end of the file (past 4 GiB: a day of
// 48 kHz mono) are still read. transcribe_file and the echo mode read it
// in blocks, and the bound keeps the time spent reading one in proportion.
inline constexpr uint64_t STT_MAX_WAV_FILE_BYTES = uint64_t{1} << 33;

}  // namespace quorvel::stt

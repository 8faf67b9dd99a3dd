#pragma once

#include <cstdint>

namespace quorvel::stt {

// The rate of everything after resampling: session audio, voice activity,
// recognition and echo removal.
inline constexpr uint32_t STT_SAMPLE_RATE = 16000;

}  // namespace quorvel::stt

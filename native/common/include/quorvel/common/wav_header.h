#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace quorvel::common {

inline constexpr size_t WAV_HEADER_BYTES = 44;

// The canonical 44-byte header of a 16-bit PCM WAV file: RIFF size
// 36 + data_bytes (saturating at 2^32 - 1), a 16-byte "fmt " chunk (format
// 1), then the "data" chunk's header.
std::array<uint8_t, WAV_HEADER_BYTES> make_pcm16_wav_header(uint32_t sample_rate, uint16_t channels,
                                                            uint32_t data_bytes);

}  // namespace quorvel::common

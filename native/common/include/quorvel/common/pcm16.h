#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace quorvel::common {

// Little-endian integers as WAV files store them.
inline uint16_t load_le_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t load_le_u32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline int16_t load_le_i16(const uint8_t* p) { return static_cast<int16_t>(load_le_u16(p)); }

inline void store_le_u16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void store_le_u32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Little-endian signed 16-bit samples; a trailing odd byte is ignored.
std::vector<int16_t> decode_pcm16_le(std::span<const uint8_t> bytes);

// Appends the samples as little-endian signed 16-bit values.
void append_pcm16_le(std::vector<uint8_t>& out, std::span<const int16_t> samples);

}  // namespace quorvel::common

/*
 * Converts between 16-bit samples and little-endian byte pairs.
 */
#include "quorvel/common/pcm16.h"

namespace quorvel::common {

std::vector<int16_t> decode_pcm16_le(std::span<const uint8_t> bytes) {
    // Division drops an odd last byte: 5 bytes give 2 samples.
    std::vector<int16_t> samples(bytes.size() / 2);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = load_le_i16(bytes.data() + 2 * i);
    return samples;
}

void append_pcm16_le(std::vector<uint8_t>& out, std::span<const int16_t> samples) {
    // Marks where the new samples begin, after the bytes already in out.
    const size_t start = out.size();
    out.resize(start + samples.size() * 2);
    uint8_t* p = out.data() + start;
    for (int16_t s : samples) {
        store_le_u16(p, static_cast<uint16_t>(s));
        p += 2;
    }
}

}  // namespace quorvel::common

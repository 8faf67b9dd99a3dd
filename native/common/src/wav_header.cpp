#include "quorvel/common/wav_header.h"

#include <cstring>
#include <limits>

#include "quorvel/common/pcm16.h"

namespace quorvel::common {

std::array<uint8_t, WAV_HEADER_BYTES> make_pcm16_wav_header(uint32_t sample_rate, uint16_t channels,
                                                            uint32_t data_bytes) {
    constexpr uint32_t MAX_U32 = std::numeric_limits<uint32_t>::max();
    const uint32_t riff_size = data_bytes > MAX_U32 - 36 ? MAX_U32 : 36 + data_bytes;
    const uint16_t block_align = static_cast<uint16_t>(channels * 2);
    std::array<uint8_t, WAV_HEADER_BYTES> h{};
    std::memcpy(&h[0], "RIFF", 4);
    store_le_u32(&h[4], riff_size);
    std::memcpy(&h[8], "WAVE", 4);
    std::memcpy(&h[12], "fmt ", 4);
    store_le_u32(&h[16], 16);
    store_le_u16(&h[20], 1);
    store_le_u16(&h[22], channels);
    store_le_u32(&h[24], sample_rate);
    store_le_u32(&h[28], sample_rate * block_align);
    store_le_u16(&h[32], block_align);
    store_le_u16(&h[34], 16);
    std::memcpy(&h[36], "data", 4);
    store_le_u32(&h[40], data_bytes);
    return h;
}

}  // namespace quorvel::common

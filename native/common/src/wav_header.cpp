/*
 * Builds the header of a 16-bit PCM WAV file and interprets its 32-bit data size. Data too long
 * for that field is marked with WAV_DATA_SIZE_TO_END, which the reading side takes, like 0, to
 * mean that the data runs to the end of the file.
 */
#include "quorvel/common/wav_header.h"

#include <algorithm>
#include <cstring>

#include "quorvel/common/pcm16.h"

namespace quorvel::common {

uint32_t wav_data_size_field(uint64_t data_bytes) {
    return data_bytes < WAV_DATA_SIZE_TO_END ? static_cast<uint32_t>(data_bytes)
                                             : WAV_DATA_SIZE_TO_END;
}

bool wav_data_size_runs_to_end(uint32_t size_field) {
    return size_field == 0 || size_field == WAV_DATA_SIZE_TO_END;
}

uint64_t wav_data_chunk_end(uint64_t body, uint32_t size_field, uint64_t file_length) {
    // A size that reaches past the file, as in one cut short, is held to its length. The sum is
    // 64-bit, so it does not wrap at 4 GiB.
    if (wav_data_size_runs_to_end(size_field) || body + size_field >= file_length) {
        return file_length;
    }
    return body + size_field;
}

std::array<uint8_t, WAV_HEADER_BYTES> make_pcm16_wav_header(uint32_t sample_rate, uint16_t channels,
                                                            uint64_t data_bytes) {
    // Counts the 36 header bytes after this field plus the data. Limiting the data before adding
    // 36 keeps the sum within 32 bits.
    const uint32_t riff_size =
        static_cast<uint32_t>(std::min<uint64_t>(data_bytes, WAV_DATA_SIZE_TO_END - 36) + 36);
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
    store_le_u32(&h[40], wav_data_size_field(data_bytes));
    return h;
}

}  // namespace quorvel::common

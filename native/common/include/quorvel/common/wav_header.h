#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace quorvel::common {

inline constexpr size_t WAV_HEADER_BYTES = 44;

// A data size the 32-bit field cannot state (about 12.4 hours of 48 kHz
// mono) is written as this value. Readers take it, like a 0 (a header that
// was never finished), to mean that the data run to the end of the file.
// The data of 16-bit samples are an even number of bytes, so no real size
// is ever this value.
inline constexpr uint32_t WAV_DATA_SIZE_TO_END = 0xFFFFFFFFu;

// The data-size field for `data_bytes`: the count itself when it fits,
// else WAV_DATA_SIZE_TO_END.
uint32_t wav_data_size_field(uint64_t data_bytes);

// Whether a data-size field means "to the end of the file": 0 or
// WAV_DATA_SIZE_TO_END.
bool wav_data_size_runs_to_end(uint32_t size_field);

// The end of a "data" chunk whose body starts at `body`, in a file of
// `file_length` bytes (`body` within it), as the tolerant readers take it:
// the stated size, or the end of the file when the size runs to the end or
// past it.
uint64_t wav_data_chunk_end(uint64_t body, uint32_t size_field, uint64_t file_length);

// The canonical 44-byte header of a 16-bit PCM WAV file: RIFF size
// 36 + data_bytes (saturating at 2^32 - 1), a 16-byte "fmt " chunk (format
// 1), then the "data" chunk's header with wav_data_size_field(data_bytes).
std::array<uint8_t, WAV_HEADER_BYTES> make_pcm16_wav_header(uint32_t sample_rate, uint16_t channels,
                                                            uint64_t data_bytes);

}  // namespace quorvel::common

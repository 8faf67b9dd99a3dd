/*
 * Builds track files in memory or on disk and takes them apart again, so that tests can compare
 * exact bytes and samples. Writing goes from samples to a header plus little-endian bytes to a
 * file; reading goes back the same way, with the header skipped by its fixed length rather than
 * parsed.
 */
#pragma once

// Helpers shared by this folder's tests: track files built from samples.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "quorvel/common/pcm16.h"
#include "quorvel/common/wav_header.h"

namespace quorvel::host::testing_support {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty vector, so a size check on the result also
// catches a missing file.
inline std::vector<uint8_t> file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<uint8_t> pcm_bytes(const std::vector<int16_t>& samples) {
    std::vector<uint8_t> bytes;
    common::append_pcm16_le(bytes, samples);
    return bytes;
}

// A finished mono track: the 44-byte header, then the samples.
inline std::vector<uint8_t> track_file(uint32_t rate, const std::vector<int16_t>& samples) {
    // The header counts bytes, two per sample: 480 samples give 960.
    const auto header =
        common::make_pcm16_wav_header(rate, 1, static_cast<uint32_t>(samples.size() * 2));
    std::vector<uint8_t> bytes(header.begin(), header.end());
    common::append_pcm16_le(bytes, samples);
    return bytes;
}

inline void write_track(const std::string& path, uint32_t rate,
                        const std::vector<int16_t>& samples) {
    write_bytes(path, track_file(rate, samples));
}

inline std::vector<int16_t> samples_after_header(const std::vector<uint8_t>& file) {
    if (file.size() <= common::WAV_HEADER_BYTES) return {};
    return common::decode_pcm16_le(
        std::span<const uint8_t>(file).subspan(common::WAV_HEADER_BYTES));
}

// Does no bounds check: `offset + 4` must not exceed the file's size.
inline uint32_t u32_at(const std::vector<uint8_t>& file, size_t offset) {
    return common::load_le_u32(file.data() + offset);
}

}  // namespace quorvel::host::testing_support

#pragma once

// Hand-built RIFF files for the WAV reader tests: little-endian fields,
// chunks and the RIFF wrapper around them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::stt::testing_support {

using Bytes = std::vector<uint8_t>;

inline void put_u16(Bytes& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

inline void put_u32(Bytes& out, uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// A chunk: identifier, size field (the body's length unless given) and body,
// plus the pad byte after an odd body.
inline Bytes chunk(const std::string& id, const Bytes& body, std::optional<uint32_t> size = {}) {
    Bytes out(id.begin(), id.end());
    put_u32(out, size.value_or(static_cast<uint32_t>(body.size())));
    out.insert(out.end(), body.begin(), body.end());
    if (body.size() % 2 == 1) out.push_back(0);
    return out;
}

// A file of `chunks` after `magic`, a RIFF size of 0 (a header never
// finished, which the readers do not read) and the WAVE form type.
inline Bytes riff(const std::vector<Bytes>& chunks, const char* magic = "RIFF") {
    Bytes out(magic, magic + 4);
    put_u32(out, 0);
    out.insert(out.end(), {'W', 'A', 'V', 'E'});
    for (const Bytes& c : chunks) out.insert(out.end(), c.begin(), c.end());
    return out;
}

}  // namespace quorvel::stt::testing_support

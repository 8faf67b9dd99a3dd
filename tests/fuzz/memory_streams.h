#pragma once

// In-memory byte streams for the fuzz targets.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "quorvel/common/byte_stream.h"

namespace quorvel::fuzz {

// Hands out the bytes in pieces of varying length (1 to 97 bytes, a fixed
// sequence), the way a pipe delivers a stream that arrives in bursts.
class PiecewiseReader : public common::ByteReader {
public:
    explicit PiecewiseReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

    common::Result<size_t> read_some(std::span<char> buffer) override {
        step_ = step_ * 1103515245u + 12345u;
        const size_t piece = 1 + (step_ >> 16) % 97;
        const size_t n = std::min({buffer.size(), piece, bytes_.size() - offset_});
        if (n > 0) std::memcpy(buffer.data(), bytes_.data() + offset_, n);
        offset_ += n;
        return n;
    }

private:
    std::span<const uint8_t> bytes_;
    size_t offset_ = 0;
    uint32_t step_ = 1;
};

class StringWriter : public common::ByteWriter {
public:
    common::Result<size_t> write_some(std::span<const char> bytes) override {
        text.append(bytes.data(), bytes.size());
        return bytes.size();
    }
    std::string text;
};

}  // namespace quorvel::fuzz

/*
 * Carries messages over a byte stream as a four-byte big-endian length followed by that many
 * payload bytes. Reading gathers the length, checks it against the limit, then fills the payload;
 * writing makes the same check before sending anything. Results other than a whole frame are told
 * apart by the kind.
 */
#include "quorvel/common/frame_codec.h"

#include <array>
#include <string>

namespace quorvel::common {

namespace {

std::string too_large_message(const char* what, uint64_t size, uint32_t max_bytes) {
    return std::string(what) + ": " + std::to_string(size) + " bytes (max " +
           std::to_string(max_bytes) + ")";
}

}  // namespace

std::array<char, 4> encode_frame_length(uint32_t length) {
    // Each cast keeps the low eight bits: 300 is 0x012C, so the bytes are 00 00 01 2C.
    return {char(length >> 24), char(length >> 16), char(length >> 8), char(length)};
}

uint32_t decode_frame_length(std::span<const char, 4> header) {
    // Going through uint8_t stops a signed char of 0x80 or more from spreading its sign bits.
    return (uint32_t(uint8_t(header[0])) << 24) | (uint32_t(uint8_t(header[1])) << 16) |
           (uint32_t(uint8_t(header[2])) << 8) | uint32_t(uint8_t(header[3]));
}

FrameRead read_frame(ByteReader& reader, uint32_t max_bytes) {
    FrameRead out;
    std::array<char, 4> header{};
    size_t have = 0;
    while (have < header.size()) {
        auto n = reader.read_some(std::span(header).subspan(have));
        if (!n.ok()) {
            out.kind = FrameRead::Kind::InputError;
            out.error = std::move(n).error();
            return out;
        }
        // Ending partway through the length also counts as end of input.
        if (*n == 0) {
            out.kind = FrameRead::Kind::EndOfInput;
            return out;
        }
        have += *n;
    }
    const uint32_t length = decode_frame_length(header);
    // Checked before the allocation, which the header would otherwise size.
    if (length > max_bytes) {
        out.kind = FrameRead::Kind::TooLarge;
        out.error = Error(too_large_message("frame too large", length, max_bytes));
        return out;
    }
    out.payload.assign(length, '\0');
    if (auto status = read_exact(reader, out.payload); !status.ok()) {
        out.kind = FrameRead::Kind::InputError;
        out.error = std::move(status).error();
        out.payload.clear();
        return out;
    }
    out.kind = FrameRead::Kind::Frame;
    return out;
}

Status write_frame(ByteWriter& writer, std::string_view payload, uint32_t max_bytes) {
    // Also keeps the narrowing cast below exact.
    if (payload.size() > max_bytes) {
        return Error(too_large_message("payload too large", payload.size(), max_bytes));
    }
    const std::array<char, 4> header = encode_frame_length(static_cast<uint32_t>(payload.size()));
    QUORVEL_TRY(write_all(writer, header));
    QUORVEL_TRY(write_all(writer, payload));
    return {};
}

}  // namespace quorvel::common

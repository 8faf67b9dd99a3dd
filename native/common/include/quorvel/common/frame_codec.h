#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "quorvel/common/byte_stream.h"
#include "quorvel/common/result.h"

namespace quorvel::common {

// Largest payload a frame of the speech-to-text protocol may carry, in
// bytes; the default limit of both directions.
inline constexpr uint32_t STT_FRAME_MAX_BYTES = 8388608;

// The outcome of reading one frame: a 4-byte big-endian length, then the
// payload.
struct FrameRead {
    enum class Kind {
        Frame,       // `payload` holds the frame's bytes
        EndOfInput,  // the stream ended before or inside the length bytes
        TooLarge,    // the announced length exceeds the limit; payload unread
        InputError,  // the stream failed, or ended inside the payload
    };
    Kind kind = Kind::EndOfInput;
    std::string payload;
    Error error;
};

// Announced lengths above `max_bytes` give TooLarge.
FrameRead read_frame(ByteReader& reader, uint32_t max_bytes = STT_FRAME_MAX_BYTES);

// The 4-byte big-endian length that opens every frame, for callers that
// build or take apart frames around their own buffers.
std::array<char, 4> encode_frame_length(uint32_t length);
uint32_t decode_frame_length(std::span<const char, 4> header);

// Writes one frame. Refuses a payload above `max_bytes` before writing any
// byte of it.
Status write_frame(ByteWriter& writer, std::string_view payload,
                   uint32_t max_bytes = STT_FRAME_MAX_BYTES);

}  // namespace quorvel::common

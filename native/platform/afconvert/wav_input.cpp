/*
 * Finds the samples in a WAV file and hands them out block by block. open() walks the RIFF chunks,
 * checks the format and records where the data starts and how many bytes it has; read_frames()
 * then moves through that range. Reads name their file position explicitly, so position_ and
 * remaining_ hold the whole reading state.
 */
#include "wav_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "quorvel/common/fd_io.h"
#include "quorvel/common/pcm16.h"
#include "quorvel/common/wav_header.h"

namespace quorvel::platform {

using common::Error;
using common::Ok;
using common::Result;
using common::Status;

namespace {

constexpr uint16_t FORMAT_PCM = 1;
constexpr uint16_t FORMAT_EXTENSIBLE = 0xFFFE;

}  // namespace

WavInput::WavInput(common::UniqueFd file, uint32_t rate, uint16_t channels, uint64_t offset,
                   uint64_t bytes)
    : file_(std::move(file)),
      sample_rate_(rate),
      channels_(channels),
      position_(offset),
      remaining_(bytes) {}

Result<WavInput> WavInput::open(const std::string& path) {
    common::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return Error::from_errno(errno).context("cannot open " + path);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return Error::from_errno(errno);
    const auto length = static_cast<uint64_t>(info.st_size);
    auto invalid = [&](const std::string& why) {
        return Error(path + " is not a WAV file: " + why);
    };

    uint8_t riff[12];
    if (length < sizeof riff) return invalid("too short");
    QUORVEL_TRY(common::pread_exact(file.get(), 0, riff));
    if (std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0) {
        return invalid("no RIFF/WAVE header");
    }

    bool have_format = false;
    uint32_t rate = 0;
    uint16_t channels = 0;
    // The first chunk follows the 12-byte RIFF/WAVE header. Positions are 64-bit, so adding a
    // 32-bit chunk size cannot wrap.
    uint64_t position = 12;
    while (position + 8 <= length) {
        uint8_t chunk[8];
        QUORVEL_TRY(common::pread_exact(file.get(), position, chunk));
        const uint32_t size = common::load_le_u32(chunk + 4);
        const uint64_t body = position + 8;
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            // Both the stated size and the real file length must cover the 16 bytes read below; a
            // longer chunk is accepted and its extra bytes are ignored.
            if (size < 16 || body + 16 > length) return invalid("short format chunk");
            uint8_t fmt[16];
            QUORVEL_TRY(common::pread_exact(file.get(), body, fmt));
            const uint16_t tag = common::load_le_u16(fmt);
            channels = common::load_le_u16(fmt + 2);
            rate = common::load_le_u32(fmt + 4);
            const uint16_t bits = common::load_le_u16(fmt + 14);
            if ((tag != FORMAT_PCM && tag != FORMAT_EXTENSIBLE) || bits != 16) {
                return invalid("only 16-bit integer PCM is supported");
            }
            if (channels < 1 || channels > 2) return invalid("only mono and stereo are supported");
            if (rate == 0) return invalid("sample rate 0");
            have_format = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            // Rate and channels must be known before the object is built, and the walk stops at
            // the first data chunk.
            if (!have_format) return invalid("data before the format chunk");
            const uint64_t end = common::wav_data_chunk_end(body, size, length);
            return WavInput(std::move(file), rate, channels, body, end - body);
        }
        // Chunks are padded to an even length: one at 12 with size 5 has its body at 20, and the
        // next starts at 20 + 5 + 1 = 26.
        position = body + size + (size & 1u);
    }
    return invalid("no data chunk");
}

Result<std::vector<int16_t>> WavInput::read_frames(size_t max_frames) {
    const uint64_t frame_bytes = 2u * channels_;
    // Dividing first keeps to whole frames: with 7 stereo bytes left, one 4-byte frame is read,
    // and the last 3 bytes then give an empty result. open() admits only 1 or 2 channels, so the
    // divisor is never zero.
    const uint64_t bytes = std::min<uint64_t>(remaining_ / frame_bytes, max_frames) * frame_bytes;
    std::vector<uint8_t> raw(static_cast<size_t>(bytes));
    QUORVEL_TRY(common::pread_exact(file_.get(), position_, raw));
    // Advanced only after the read succeeds, so a failed read leaves the position unchanged.
    position_ += bytes;
    remaining_ -= bytes;
    return common::decode_pcm16_le(raw);
}

}  // namespace quorvel::platform

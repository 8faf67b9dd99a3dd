#include "lib/audio/wav_track.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "quorvel/common/fd_io.h"
#include "quorvel/common/file_io.h"
#include "quorvel/common/pcm16.h"
#include "quorvel/common/unique_fd.h"

namespace quorvel::host {

namespace {

using common::Error;
using common::Ok;
using common::Result;
using common::Status;

constexpr uint64_t RATE_FIELD_OFFSET = 24;
constexpr double FALLBACK_RATE = 48000.0;

// The walk, over any source of bytes: `read(position, out, size)` fills
// `out` with the file's bytes at `position` (always within the file) or
// fails with the I/O error.
template <typename ReadAt>
Result<WavTrackLayout> walk_track(uint64_t length, ReadAt&& read) {
    uint8_t head[28] = {};
    const size_t head_size = static_cast<size_t>(std::min<uint64_t>(length, sizeof head));
    QUORVEL_TRY(read(0, head, head_size));
    const bool riff = length >= 4 && std::memcmp(head, "RIFF", 4) == 0;

    WavTrackLayout layout;
    if (length >= 28 && riff && std::memcmp(head + 8, "WAVE", 4) == 0) {
        const uint32_t field = common::load_le_u32(head + RATE_FIELD_OFFSET);
        // No track is recorded at 0 Hz: such a header is damaged, and its
        // samples are read at the rate every other damaged header gets.
        layout.sampleRate = field == 0 ? FALLBACK_RATE : static_cast<double>(field);
    } else {
        layout.sampleRate = FALLBACK_RATE;
    }

    if (length >= 20 && riff) {
        uint64_t position = 12;
        while (position + 8 <= length) {
            uint8_t chunk[8];
            QUORVEL_TRY(read(position, chunk, sizeof chunk));
            const uint32_t size = common::load_le_u32(chunk + 4);
            const uint64_t body = position + 8;
            if (std::memcmp(chunk, "data", 4) == 0) {
                const uint64_t end = common::wav_data_chunk_end(body, size, length);
                layout.dataOffset = body;
                layout.dataBytes = end - body;
                return layout;
            }
            position = body + size + (size & 1u);
        }
    }
    layout.dataOffset = WAV_HEADER_BYTES;
    layout.dataBytes = length > WAV_HEADER_BYTES ? length - WAV_HEADER_BYTES : 0;
    return layout;
}

}  // namespace

uint32_t wav_rate_field(double sample_rate) {
    if (!(sample_rate > 0.0)) return 0;  // also NaN
    const double rounded = std::round(sample_rate);
    if (rounded >= 4294967295.0) return 4294967295u;
    return static_cast<uint32_t>(rounded);
}

Status write_wav_header(int fd, uint64_t dataBytes, double sampleRate) {
    const auto header = common::make_pcm16_wav_header(wav_rate_field(sampleRate), 1, dataBytes);
    // Field widths in header order: RIFF, size, WAVE, "fmt ", 16, format,
    // channels, rate, byte rate, block align, bits, "data", data size.
    static constexpr size_t FIELD_WIDTHS[] = {4, 4, 4, 4, 4, 2, 2, 4, 4, 2, 2, 4, 4};
    size_t offset = 0;
    for (size_t width : FIELD_WIDTHS) {
        QUORVEL_TRY(common::write_all(fd, std::span(header).subspan(offset, width)));
        offset += width;
    }
    return Ok{};
}

WavTrackLayout locate_wav_track_data(std::span<const uint8_t> whole_file) {
    auto layout =
        walk_track(whole_file.size(), [&](uint64_t position, uint8_t* out, size_t size) -> Status {
            std::memcpy(out, whole_file.data() + position, size);
            return Ok{};
        });
    return std::move(layout).value();
}

Result<WavTrackLayout> locate_wav_track_data(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return Error::from_errno(errno);
    if (S_ISDIR(info.st_mode)) return Error::from_errno(EISDIR);
    const auto length = static_cast<uint64_t>(info.st_size);
    return walk_track(length, [&](uint64_t position, uint8_t* out, size_t size) -> Status {
        return common::pread_exact(fd, position, {out, size});
    });
}

Result<WavTrack> read_wav_track(const std::string& path) {
    QUORVEL_ASSIGN_OR_RETURN(std::vector<uint8_t> bytes, common::read_whole_file(path));
    const WavTrackLayout layout = locate_wav_track_data(bytes);
    WavTrack track;
    track.sampleRate = layout.sampleRate;
    if (layout.dataBytes > 0) {
        // In place: the buffer can be a whole track of several hundred MB.
        bytes.erase(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(layout.dataOffset));
        bytes.resize(layout.dataBytes);
        track.pcmBytes = std::move(bytes);
    }
    return track;
}

double wav_track_duration_seconds(const std::string& path) {
    auto fd = common::open_regular_file(path, common::LinkPolicy::Refuse);
    if (!fd.ok()) return 0.0;
    auto layout = locate_wav_track_data(fd->get());
    if (!layout.ok()) return 0.0;
    const double seconds = static_cast<double>(layout->dataBytes / 2) / layout->sampleRate;
    return seconds > 0.0 ? seconds : 0.0;
}

std::vector<int16_t> decode_pcm16_samples(std::span<const uint8_t> bytes) {
    return common::decode_pcm16_le(bytes);
}

}  // namespace quorvel::host

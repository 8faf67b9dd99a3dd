#include "lib/audio/track_merge.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <vector>

#include "lib/audio/track_sample_reader.h"
#include "lib/audio/wav_track.h"
#include "quorvel/common/fd_io.h"
#include "quorvel/common/file_io.h"
#include "quorvel/common/pcm16.h"
#include "quorvel/common/unique_fd.h"

namespace quorvel::host {

using common::Error;
using common::Ok;
using common::Result;
using common::Status;

namespace {

constexpr double RATE_TOLERANCE = 2.220446049250313e-16;
constexpr size_t COPY_BLOCK_BYTES = 1 << 20;
// The merged data may pass what the 32-bit size field can state (the header
// then says "to the end of the file"), but a gap of silence as long as that,
// over 12 hours at 48 kHz, comes only from a damaged offset.
constexpr uint64_t MAX_GAP_BYTES = std::numeric_limits<uint32_t>::max();

// Writes the merged data, counting it.
class DataSink {
public:
    explicit DataSink(int fd) : fd_(fd) {}

    Status write(const uint8_t* bytes, size_t size) {
        QUORVEL_TRY(common::write_all(fd_, {bytes, size}));
        total_ += size;
        return Ok{};
    }
    Status write_zeros(uint64_t size) {
        // Refused before the first block: the disk would fill first.
        if (size > MAX_GAP_BYTES) {
            return Error("silence before the resumed take would hold 4294967296 bytes or more");
        }
        const std::vector<uint8_t> zeros(std::min<uint64_t>(size, COPY_BLOCK_BYTES));
        while (size > 0) {
            const size_t step = static_cast<size_t>(std::min<uint64_t>(size, zeros.size()));
            QUORVEL_TRY(write(zeros.data(), step));
            size -= step;
        }
        return Ok{};
    }
    // Copies `size` bytes from `from` at `offset`.
    Status copy_from(int from, uint64_t offset, uint64_t size) {
        std::vector<uint8_t> buffer(std::min<uint64_t>(size, COPY_BLOCK_BYTES));
        while (size > 0) {
            const size_t step = static_cast<size_t>(std::min<uint64_t>(size, buffer.size()));
            QUORVEL_TRY(common::pread_exact(from, offset, std::span(buffer).first(step)));
            QUORVEL_TRY(write(buffer.data(), step));
            offset += step;
            size -= step;
        }
        return Ok{};
    }
    uint64_t total() const { return total_; }

private:
    int fd_;
    uint64_t total_ = 0;
};

uint64_t padding_samples(double offset_seconds, double rate) {
    const double product = offset_seconds * rate;
    if (!(product > 0.0)) return 0;
    // Any gap beyond the limit fails alike; the cap keeps the conversion
    // defined for offsets such as 1e300.
    return static_cast<uint64_t>(std::round(std::min(product, static_cast<double>(MAX_GAP_BYTES))));
}

Status append_resampled(TrackSampleReader& track, double target_rate, DataSink& sink) {
    const uint64_t count = track.sampleCount();
    const double rate = track.sampleRate();
    std::vector<uint8_t> block(TrackSampleReader::WINDOW_SAMPLES * 2);
    size_t filled = 0;
    for (uint64_t l = 0;; ++l) {
        const double p = rate * static_cast<double>(l) / target_rate;
        const double k_floor = std::floor(p);
        if (!(k_floor < static_cast<double>(count))) break;
        const auto k = static_cast<uint64_t>(k_floor);
        const uint64_t last = k + 1 < count ? k + 2 : k + 1;
        if (!track.holds(k, last)) QUORVEL_TRY(track.window(k, last - k));
        float a = static_cast<float>(track.sample(k));
        if (k + 1 < count) {
            const auto f = static_cast<float>(p - k_floor);
            a = a + (static_cast<float>(track.sample(k + 1)) - a) * f;
        }
        if (a < -32768.0f) a = -32768.0f;
        if (a > 32767.0f) a = 32767.0f;
        common::store_le_u16(block.data() + filled, static_cast<uint16_t>(static_cast<int16_t>(a)));
        filled += 2;
        if (filled == block.size()) {
            QUORVEL_TRY(sink.write(block.data(), filled));
            filled = 0;
        }
    }
    return sink.write(block.data(), filled);
}

Status write_merge(std::optional<TrackSampleReader>& base, TrackSampleReader& added,
                   double offsetSeconds, const std::string& temporary_path) {
    const uint64_t base_bytes = base ? base->layout().dataBytes : 0;
    const double target_rate = base_bytes > 0 ? base->sampleRate() : added.sampleRate();

    common::UniqueFd out(
        ::open(temporary_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!out.valid()) return Error::from_errno(errno);
    // The real length goes in once the data are written.
    QUORVEL_TRY(write_wav_header(out.get(), 0, target_rate));

    DataSink sink(out.get());
    if (base_bytes > 0)
        QUORVEL_TRY(sink.copy_from(base->fd(), base->layout().dataOffset, base_bytes));
    const uint64_t padded_bytes = 2 * padding_samples(offsetSeconds, target_rate);
    if (base_bytes < padded_bytes) QUORVEL_TRY(sink.write_zeros(padded_bytes - base_bytes));

    if (std::fabs(added.sampleRate() - target_rate) < RATE_TOLERANCE) {
        QUORVEL_TRY(
            sink.copy_from(added.fd(), added.layout().dataOffset, added.layout().dataBytes));
    } else if (added.sampleCount() > 0) {
        QUORVEL_TRY(append_resampled(added, target_rate, sink));
    }

    if (::lseek(out.get(), 0, SEEK_SET) < 0) return Error::from_errno(errno);
    QUORVEL_TRY(write_wav_header(out.get(), sink.total(), target_rate));
    QUORVEL_TRY(common::full_fsync(out.get()));
    if (::close(out.release()) != 0) return Error::from_errno(errno);
    return Ok{};
}

}  // namespace

std::string merge_temporary_path(const std::string& outputPath) {
    return std::filesystem::path(outputPath).replace_extension(MERGE_TEMPORARY_EXTENSION).string();
}

Status merge_resumed_track(const std::optional<std::string>& basePath, const std::string& newPath,
                           const std::string& outputPath, double offsetSeconds) {
    QUORVEL_ASSIGN_OR_RETURN(TrackSampleReader added, TrackSampleReader::open(newPath));
    std::optional<TrackSampleReader> base;
    if (basePath) {
        auto opened = TrackSampleReader::open(*basePath);
        if (opened.ok()) base.emplace(std::move(opened).value());
    }

    const std::string temporary_path = merge_temporary_path(outputPath);
    const Status written = write_merge(base, added, offsetSeconds, temporary_path);
    if (!written.ok()) {
        ::unlink(temporary_path.c_str());
        return written;
    }
    if (std::rename(temporary_path.c_str(), outputPath.c_str()) != 0) {
        const Error error = Error::from_errno(errno);
        ::unlink(temporary_path.c_str());
        return error;
    }
    return common::fsync_parent_directory(outputPath);
}

}  // namespace quorvel::host

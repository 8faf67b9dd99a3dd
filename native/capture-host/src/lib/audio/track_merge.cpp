#include "lib/audio/track_merge.h"

#include <fcntl.h>
#include <sys/stat.h>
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
#include "quorvel/common/file_write.h"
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
constexpr const char* GAP_TOO_LONG_TEXT =
    "silence before the resumed take would hold 4294967296 bytes or more";
// Any padding past the gap's limit fails alike; the cap keeps the
// conversion of offsets such as 1e300 defined (2^53 is exact as a double).
constexpr double MAX_PADDING_SAMPLES = 9007199254740992.0;

// Writes the merged data, counting it.
class DataSink {
public:
    explicit DataSink(int fd) : fd_(fd) {}

    Status write(const uint8_t* bytes, size_t size) {
        QUORVEL_TRY(common::write_all(fd_, {bytes, size}));
        total_ += size;
        return Ok{};
    }
    // Silence as a hole in the file: it reads as zeros, and a long gap
    // costs neither the disk's room nor the time to write it.
    Status write_zeros(uint64_t size) {
        const off_t at = ::lseek(fd_, 0, SEEK_CUR);
        if (at < 0) return Error::from_errno(errno);
        const auto end = static_cast<off_t>(static_cast<uint64_t>(at) + size);
        if (::ftruncate(fd_, end) != 0 || ::lseek(fd_, end, SEEK_SET) < 0)
            return Error::from_errno(errno);
        total_ += size;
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
    return static_cast<uint64_t>(std::round(std::min(product, MAX_PADDING_SAMPLES)));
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

// Only a base that holds no track of the meeting's counts as empty: nothing
// there, or a link, FIFO, socket or device in the track's place, which the
// join replaces without reading. A folder there, or a track that failed to
// open for any other reason, fails the join instead.
bool is_missing(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT;
    return !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode);
}

uint64_t gap_bytes(uint64_t base_bytes, uint64_t padded_bytes) {
    return padded_bytes > base_bytes ? padded_bytes - base_bytes : 0;
}

Status write_merge(std::optional<TrackSampleReader>& base, TrackSampleReader& added,
                   double offsetSeconds, const std::string& temporary_path) {
    const uint64_t base_bytes = base ? base->layout().dataBytes : 0;
    const double target_rate = base_bytes > 0 ? base->sampleRate() : added.sampleRate();
    const uint64_t padded_bytes = 2 * padding_samples(offsetSeconds, target_rate);
    if (gap_bytes(base_bytes, padded_bytes) > MAX_GAP_BYTES) return Error(GAP_TOO_LONG_TEXT);

    QUORVEL_ASSIGN_OR_RETURN(common::UniqueFd out, common::create_or_truncate_file(temporary_path));
    // The real length goes in once the data are written.
    QUORVEL_TRY(write_wav_header(out.get(), 0, target_rate));

    DataSink sink(out.get());
    if (base_bytes > 0)
        QUORVEL_TRY(sink.copy_from(base->fd(), base->layout().dataOffset, base_bytes));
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

bool merge_fits(uint64_t baseBytes, double targetRate, double offsetSeconds) {
    return gap_bytes(baseBytes, 2 * padding_samples(offsetSeconds, targetRate)) <= MAX_GAP_BYTES;
}

Status merge_resumed_track(const std::optional<std::string>& basePath, const std::string& newPath,
                           const std::string& outputPath, double offsetSeconds) {
    QUORVEL_TRY(write_merged_track(basePath, newPath, outputPath, offsetSeconds));
    return put_merged_track_in_place(outputPath);
}

Status write_merged_track(const std::optional<std::string>& basePath, const std::string& newPath,
                          const std::string& outputPath, double offsetSeconds) {
    QUORVEL_ASSIGN_OR_RETURN(TrackSampleReader added, TrackSampleReader::open(newPath));
    std::optional<TrackSampleReader> base;
    if (basePath) {
        auto opened = TrackSampleReader::open(*basePath);
        if (opened.ok()) {
            base.emplace(std::move(opened).value());
        } else if (!is_missing(*basePath)) {
            // Joining past a track that is there but failed to open would
            // replace what it holds with silence.
            return std::move(opened).error().context(
                "cannot read the earlier track " +
                std::filesystem::path(*basePath).filename().string());
        }
    }

    const std::string temporary_path = merge_temporary_path(outputPath);
    const Status written = write_merge(base, added, offsetSeconds, temporary_path);
    if (!written.ok()) ::unlink(temporary_path.c_str());
    return written;
}

Status put_merged_track_in_place(const std::string& outputPath) {
    const std::string temporary_path = merge_temporary_path(outputPath);
    if (std::rename(temporary_path.c_str(), outputPath.c_str()) != 0) {
        const Error error = Error::from_errno(errno);
        ::unlink(temporary_path.c_str());
        return error;
    }
    return common::fsync_parent_directory(outputPath);
}

}  // namespace quorvel::host

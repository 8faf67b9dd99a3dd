#include "audio/track_sample_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>

#include "quorvel/common/pcm16.h"

namespace quorvel::host {

using common::Error;
using common::Ok;
using common::Result;
using common::Status;

Status read_exact_at(int fd, uint64_t offset, uint8_t* out, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::from_errno(errno);
        }
        if (n == 0) return Error("file shrank while it was read");
        done += static_cast<size_t>(n);
    }
    return Ok{};
}

TrackSampleReader::TrackSampleReader(common::UniqueFd file, WavTrackLayout layout)
    : file_(std::move(file)), layout_(layout) {}

Result<TrackSampleReader> TrackSampleReader::open(const std::string& path) {
    common::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return Error::from_errno(errno);
    QUORVEL_ASSIGN_OR_RETURN(WavTrackLayout layout, locate_wav_track_data(file.get()));
    return TrackSampleReader(std::move(file), layout);
}

Status TrackSampleReader::fill(uint64_t first) {
    const uint64_t count = std::min(WINDOW_SAMPLES, sampleCount() - first);
    samples_.resize(static_cast<size_t>(count));
    auto* bytes = reinterpret_cast<uint8_t*>(samples_.data());
    QUORVEL_TRY(read_exact_at(file_.get(), layout_.dataOffset + first * 2, bytes, count * 2));
    if constexpr (std::endian::native != std::endian::little) {
        for (auto& s : samples_) s = common::load_le_i16(reinterpret_cast<uint8_t*>(&s));
    }
    windowStart_ = first;
    windowCount_ = count;
    return Ok{};
}

Result<const int16_t*> TrackSampleReader::window(uint64_t first, uint64_t count) {
    const uint64_t last = std::min(first + count, sampleCount());
    if (!holds(first, last)) QUORVEL_TRY(fill(first));
    return samples_.data() + (first - windowStart_);
}

}  // namespace quorvel::host

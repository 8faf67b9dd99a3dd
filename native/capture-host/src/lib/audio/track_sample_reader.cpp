/*
 * Serves runs of 16-bit samples from a track file out of one reused buffer. Opening locates the
 * data area once, and the layout kept from then on sets the sample count and the file offset of
 * each read. A request the buffer already covers costs no I/O; otherwise the buffer is refilled
 * from the requested sample onward.
 */
#include "lib/audio/track_sample_reader.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>

#include "quorvel/common/fd_io.h"
#include "quorvel/common/file_io.h"
#include "quorvel/common/pcm16.h"

namespace quorvel::host {

using common::Error;
using common::Ok;
using common::Result;
using common::Status;

TrackSampleReader::TrackSampleReader(common::UniqueFd file, WavTrackLayout layout)
    : file_(std::move(file)), layout_(layout) {}

Result<TrackSampleReader> TrackSampleReader::open(const std::string& path) {
    QUORVEL_ASSIGN_OR_RETURN(common::UniqueFd file,
                             common::open_regular_file(path, common::LinkPolicy::Refuse));
    QUORVEL_ASSIGN_OR_RETURN(WavTrackLayout layout, locate_wav_track_data(file.get()));
    return TrackSampleReader(std::move(file), layout);
}

TrackSampleReader TrackSampleReader::empty() {
    WavTrackLayout layout;
    layout.dataOffset = WAV_HEADER_BYTES;
    return TrackSampleReader(common::UniqueFd(), layout);
}

Status TrackSampleReader::fill(uint64_t first) {
    // The last window is shorter: in a track of 70000 samples, fill(65536) reads 4464. A `first`
    // above the sample count would wrap this subtraction.
    const uint64_t count = std::min(WINDOW_SAMPLES, sampleCount() - first);
    samples_.resize(static_cast<size_t>(count));
    auto* bytes = reinterpret_cast<uint8_t*>(samples_.data());
    QUORVEL_TRY(common::pread_exact(file_.get(), layout_.dataOffset + first * 2,
                                    {bytes, static_cast<size_t>(count * 2)}));
    if constexpr (std::endian::native != std::endian::little) {
        for (auto& s : samples_) s = common::load_le_i16(reinterpret_cast<uint8_t*>(&s));
    }
    window_start_ = first;
    window_count_ = count;
    return Ok{};
}

Result<const int16_t*> TrackSampleReader::window(uint64_t first, uint64_t count) {
    const uint64_t last = std::min(first + count, sampleCount());
    // A refill overwrites the buffer, so a pointer from an earlier call holds only until then.
    if (!holds(first, last)) QUORVEL_TRY(fill(first));
    return samples_.data() + (first - window_start_);
}

}  // namespace quorvel::host

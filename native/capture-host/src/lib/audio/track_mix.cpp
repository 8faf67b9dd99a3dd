#include "audio/track_mix.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <vector>

#include "audio/track_sample_reader.h"
#include "audio/wav_track.h"
#include "quorvel/common/pcm16.h"
#include "quorvel/common/unique_fd.h"

namespace quorvel::host {

using common::Error;
using common::Ok;
using common::Result;
using common::Status;

namespace {

constexpr size_t OUTPUT_BLOCK_SAMPLES = 1 << 16;

Status write_all(int fd, const uint8_t* bytes, size_t size) {
    size_t written = 0;
    while (written < size) {
        const ssize_t n = ::write(fd, bytes + written, size - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::from_errno(errno);
        }
        written += static_cast<size_t>(n);
    }
    return Ok{};
}

uint64_t mix_length(const TrackSampleReader& track) {
    const double n = static_cast<double>(track.sampleCount());
    return static_cast<uint64_t>(std::round(n / track.sampleRate() * MIX_SAMPLE_RATE));
}

// The track's value at output index i, interpolated; nullopt-free: a track
// past its end gives `silent` false through `present`.
Result<float> track_value_at(TrackSampleReader& track, uint64_t i, bool& present) {
    present = false;
    const uint64_t count = track.sampleCount();
    if (count == 0) return 0.0f;
    const double p = track.sampleRate() * static_cast<double>(i) / MIX_SAMPLE_RATE;
    const double k_floor = std::floor(p);
    if (!(k_floor < static_cast<double>(count))) return 0.0f;
    const auto k = static_cast<uint64_t>(k_floor);
    const uint64_t last = k + 1 < count ? k + 2 : k + 1;
    if (!track.holds(k, last)) QUORVEL_TRY(track.window(k, last - k));
    float a = static_cast<float>(track.sample(k));
    if (k + 1 < count) {
        const auto f = static_cast<float>(p - k_floor);
        a = a + (static_cast<float>(track.sample(k + 1)) - a) * f;
    }
    present = true;
    return a;
}

}  // namespace

Status mix_tracks_to_capture_wav(const std::string& systemTrackPath,
                                 const std::string& microphoneTrackPath,
                                 const std::string& outputPath) {
    QUORVEL_ASSIGN_OR_RETURN(TrackSampleReader system, TrackSampleReader::open(systemTrackPath));
    QUORVEL_ASSIGN_OR_RETURN(TrackSampleReader microphone,
                             TrackSampleReader::open(microphoneTrackPath));

    common::UniqueFd out(
        ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!out.valid()) return Error::from_errno(errno);

    const uint64_t total = std::max(mix_length(system), mix_length(microphone));
    QUORVEL_TRY(write_wav_header(out.get(), static_cast<uint32_t>(total * 2), MIX_SAMPLE_RATE));

    std::vector<uint8_t> block(OUTPUT_BLOCK_SAMPLES * 2);
    size_t filled = 0;
    for (uint64_t i = 0; i < total; ++i) {
        float value = 0.0f;
        bool present = false;
        QUORVEL_ASSIGN_OR_RETURN(const float a, track_value_at(system, i, present));
        if (present) value = a * SYSTEM_MIX_GAIN;
        QUORVEL_ASSIGN_OR_RETURN(const float b, track_value_at(microphone, i, present));
        if (present) value = value + b * MICROPHONE_MIX_GAIN;
        value = value * MASTER_MIX_GAIN;
        if (value < -32768.0f) value = -32768.0f;
        if (value > 32767.0f) value = 32767.0f;
        common::store_le_u16(block.data() + filled,
                             static_cast<uint16_t>(static_cast<int16_t>(value)));
        filled += 2;
        if (filled == block.size()) {
            QUORVEL_TRY(write_all(out.get(), block.data(), filled));
            filled = 0;
        }
    }
    QUORVEL_TRY(write_all(out.get(), block.data(), filled));
    if (::close(out.release()) != 0) return Error::from_errno(errno);
    return Ok{};
}

}  // namespace quorvel::host

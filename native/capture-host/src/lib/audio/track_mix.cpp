#include "lib/audio/track_mix.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <vector>

#include "lib/audio/track_sample_reader.h"
#include "lib/audio/wav_track.h"
#include "quorvel/common/fd_io.h"
#include "quorvel/common/file_write.h"
#include "quorvel/common/pcm16.h"
#include "quorvel/common/unique_fd.h"

namespace quorvel::host {

using common::Error;
using common::Ok;
using common::Result;
using common::Status;

namespace {

constexpr size_t OUTPUT_BLOCK_SAMPLES = 1 << 16;

uint64_t mix_length(const TrackSampleReader& track) {
    const double n = static_cast<double>(track.sampleCount());
    return static_cast<uint64_t>(std::round(n / track.sampleRate() * MIX_SAMPLE_RATE));
}

// Adds gain x the track's value at output indices first .. first+n-1 to
// `mix` (indices past the track's end add nothing, as silence). The value
// is the Part's linear interpolation at p = rate x i / 48000. At 48 kHz p is
// exactly i and the weight of the next sample is 0, so the value is the
// sample itself: that case copies runs of samples instead.
Status add_track(TrackSampleReader& track, float gain, uint64_t first, size_t n, float* mix) {
    const uint64_t count = track.sampleCount();
    if (track.sampleRate() == MIX_SAMPLE_RATE) {
        size_t j = 0;
        while (j < n && first + j < count) {
            const uint64_t index = first + j;
            const uint64_t run =
                std::min<uint64_t>({n - j, count - index, TrackSampleReader::WINDOW_SAMPLES});
            QUORVEL_ASSIGN_OR_RETURN(const int16_t* samples, track.window(index, run));
            for (uint64_t r = 0; r < run; ++r) mix[j + r] += static_cast<float>(samples[r]) * gain;
            j += static_cast<size_t>(run);
        }
        return Ok{};
    }
    const double rate = track.sampleRate();
    for (size_t j = 0; j < n; ++j) {
        const double p = rate * static_cast<double>(first + j) / MIX_SAMPLE_RATE;
        if (!(p < static_cast<double>(count))) break;
        // p is never negative, so truncation is the floor.
        const auto k = static_cast<uint64_t>(p);
        const uint64_t last = k + 1 < count ? k + 2 : k + 1;
        if (!track.holds(k, last)) QUORVEL_TRY(track.window(k, last - k));
        float a = static_cast<float>(track.sample(k));
        if (k + 1 < count) {
            const auto f = static_cast<float>(p - static_cast<double>(k));
            a = a + (static_cast<float>(track.sample(k + 1)) - a) * f;
        }
        mix[j] += a * gain;
    }
    return Ok{};
}

Status mix_readers(TrackSampleReader& system, TrackSampleReader& microphone,
                   const std::string& outputPath) {
    QUORVEL_ASSIGN_OR_RETURN(common::UniqueFd out, common::create_or_truncate_file(outputPath));

    const uint64_t total = std::max(mix_length(system), mix_length(microphone));
    QUORVEL_TRY(write_wav_header(out.get(), total * 2, MIX_SAMPLE_RATE));

    // The system term is added to 0 and the microphone term to that, so the
    // sums are those of the Part's per-sample formula.
    std::vector<float> mix(OUTPUT_BLOCK_SAMPLES);
    std::vector<uint8_t> bytes(OUTPUT_BLOCK_SAMPLES * 2);
    for (uint64_t first = 0; first < total; first += OUTPUT_BLOCK_SAMPLES) {
        const auto n = static_cast<size_t>(std::min<uint64_t>(OUTPUT_BLOCK_SAMPLES, total - first));
        std::fill(mix.begin(), mix.begin() + static_cast<ptrdiff_t>(n), 0.0f);
        QUORVEL_TRY(add_track(system, SYSTEM_MIX_GAIN, first, n, mix.data()));
        QUORVEL_TRY(add_track(microphone, MICROPHONE_MIX_GAIN, first, n, mix.data()));
        for (size_t j = 0; j < n; ++j) {
            const float value = std::clamp(mix[j] * MASTER_MIX_GAIN, -32768.0f, 32767.0f);
            common::store_le_u16(bytes.data() + 2 * j,
                                 static_cast<uint16_t>(static_cast<int16_t>(value)));
        }
        QUORVEL_TRY(common::write_all(out.get(), std::span(bytes).first(2 * n)));
    }
    if (::close(out.release()) != 0) return Error::from_errno(errno);
    return Ok{};
}

TrackSampleReader readable_or_empty(const std::string& path) {
    auto opened = TrackSampleReader::open(path);
    return opened.ok() ? std::move(opened).value() : TrackSampleReader::empty();
}

}  // namespace

Status mix_tracks_to_capture_wav(const std::string& systemTrackPath,
                                 const std::string& microphoneTrackPath,
                                 const std::string& outputPath) {
    QUORVEL_ASSIGN_OR_RETURN(TrackSampleReader system, TrackSampleReader::open(systemTrackPath));
    QUORVEL_ASSIGN_OR_RETURN(TrackSampleReader microphone,
                             TrackSampleReader::open(microphoneTrackPath));
    return mix_readers(system, microphone, outputPath);
}

Status mix_readable_tracks_to_capture_wav(const std::string& systemTrackPath,
                                          const std::string& microphoneTrackPath,
                                          const std::string& outputPath) {
    TrackSampleReader system = readable_or_empty(systemTrackPath);
    TrackSampleReader microphone = readable_or_empty(microphoneTrackPath);
    return mix_readers(system, microphone, outputPath);
}

}  // namespace quorvel::host

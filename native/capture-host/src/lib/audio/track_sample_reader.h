#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/audio/wav_track.h"
#include "quorvel/common/result.h"
#include "quorvel/common/unique_fd.h"

namespace quorvel::host {

// Reads a track's samples through a bounded window, for passes that move
// forward through a track (the mix and the merge) and must not hold it
// whole. Positions may skip ahead but never go back before the window.
class TrackSampleReader {
public:
    // Opens the track and finds its data like read_wav_track does; only an
    // unreadable file is an error. A link in the track's place is not the
    // track and is not followed (common::NOT_A_REGULAR_FILE_TEXT).
    static common::Result<TrackSampleReader> open(const std::string& path);
    // A track with no samples, standing in for one that cannot be read.
    static TrackSampleReader empty();

    uint64_t sampleCount() const { return layout_.dataBytes / 2; }
    double sampleRate() const { return layout_.sampleRate; }
    const WavTrackLayout& layout() const { return layout_; }
    int fd() const { return file_.get(); }

    // Makes samples [first, first + count) available (clipped to the track)
    // and returns a pointer to sample `first`. `first` must be below
    // sampleCount() and not before an earlier `first`.
    // `count` is at most WINDOW_SAMPLES.
    common::Result<const int16_t*> window(uint64_t first, uint64_t count);

    // Whether samples [first, last) are in the window, and one sample of it:
    // the fast path of a per-sample loop.
    bool holds(uint64_t first, uint64_t last) const {
        return first >= window_start_ && last <= window_start_ + window_count_;
    }
    int16_t sample(uint64_t index) const { return samples_[index - window_start_]; }

    static constexpr uint64_t WINDOW_SAMPLES = 1 << 16;

private:
    TrackSampleReader(common::UniqueFd file, WavTrackLayout layout);
    common::Status fill(uint64_t first);

    common::UniqueFd file_;
    WavTrackLayout layout_;
    std::vector<int16_t> samples_;
    uint64_t window_start_ = 0;
    uint64_t window_count_ = 0;
};

}  // namespace quorvel::host

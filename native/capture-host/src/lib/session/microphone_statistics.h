#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "lib/audio/microphone_capture.h"

namespace quorvel::host {

// Level figures of a finished microphone track, which tell a silent device
// (or a missing permission) from a working one.
struct MicrophoneStatistics {
    // Largest absolute sample; -32768 counts as 32767.
    int16_t peak = 0;
    uint64_t nonzero = 0;
    // Root mean square of the samples, summed in 64-bit floats.
    double rms = 0.0;

    bool operator==(const MicrophoneStatistics&) const = default;
};

// Accumulates the figures over a track read in pieces.
class MicrophoneStatisticsAccumulator {
public:
    void add(std::span<const int16_t> samples);
    MicrophoneStatistics result() const;

private:
    int16_t peak_ = 0;
    uint64_t nonzero_ = 0;
    uint64_t count_ = 0;
    double sum_of_squares_ = 0.0;
};

MicrophoneStatistics measure_microphone_samples(std::span<const int16_t> samples);

// The figures of the track at `path`, streamed through a bounded window. A
// track that cannot be read gives all zeros.
MicrophoneStatistics measure_microphone_track(const std::string& path);

// The standard-error line of the stop (without its prefix and line feed):
// device, rate, channels, format, the counters as read now and the figures.
std::string format_microphone_stats_line(const MicrophoneCapture& microphone, uint64_t buffer_count,
                                         uint64_t sample_count,
                                         const MicrophoneStatistics& statistics);

}  // namespace quorvel::host

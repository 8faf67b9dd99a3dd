/*
 * Turns 16-bit samples into a peak, a nonzero count and a root mean square, and formats them as
 * one line of text. Whole lists and tracks on disk go through the same accumulator, so the same
 * samples give the same figures however a track is split into windows. Only running totals are
 * kept, and the division and square root wait for result().
 */
#include "lib/session/microphone_statistics.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "lib/audio/track_sample_reader.h"
#include "lib/audio/wav_track.h"

namespace quorvel::host {

void MicrophoneStatisticsAccumulator::add(std::span<const int16_t> samples) {
    for (const int16_t sample : samples) {
        // Widened to int first, since 32768 does not fit in int16_t; the cap makes the cast below
        // exact.
        const int magnitude = std::min(std::abs(static_cast<int>(sample)), 32767);
        peak_ = std::max(peak_, static_cast<int16_t>(magnitude));
        if (magnitude > 0) ++nonzero_;
        // The square uses the uncapped sample, so a lone -32768 gives an rms of 32768.0, one above
        // its peak.
        const double value = sample;
        sum_of_squares_ += value * value;
    }
    count_ += samples.size();
}

MicrophoneStatistics MicrophoneStatisticsAccumulator::result() const {
    MicrophoneStatistics statistics;
    statistics.peak = peak_;
    statistics.nonzero = nonzero_;
    // With no samples rms keeps its default 0.0 instead of becoming 0 / 0. For 3 and -4 the sum is
    // 25, and the root of 12.5 is about 3.54.
    if (count_ > 0) statistics.rms = std::sqrt(sum_of_squares_ / static_cast<double>(count_));
    return statistics;
}

MicrophoneStatistics measure_microphone_samples(std::span<const int16_t> samples) {
    MicrophoneStatisticsAccumulator accumulator;
    accumulator.add(samples);
    return accumulator.result();
}

MicrophoneStatistics measure_microphone_track(const std::string& path) {
    common::Result<TrackSampleReader> opened = TrackSampleReader::open(path);
    if (!opened.ok()) return {};
    TrackSampleReader reader = std::move(opened).value();
    MicrophoneStatisticsAccumulator accumulator;
    const uint64_t total = reader.sampleCount();
    for (uint64_t first = 0; first < total; first += TrackSampleReader::WINDOW_SAMPLES) {
        const uint64_t count = std::min<uint64_t>(TrackSampleReader::WINDOW_SAMPLES, total - first);
        common::Result<const int16_t*> window = reader.window(first, count);
        // A read that fails part of the way drops the figures gathered so far, so totals of half a
        // track are not returned.
        if (!window.ok()) return {};
        accumulator.add(std::span<const int16_t>(window.value(), count));
    }
    return accumulator.result();
}

std::string format_microphone_stats_line(const MicrophoneCapture& microphone, uint64_t buffer_count,
                                         uint64_t sample_count,
                                         const MicrophoneStatistics& statistics) {
    char rms[64];
    // to_chars ignores the locale, so the separator is a point, and it writes no terminator, so
    // the text ends at written.ptr.
    const std::to_chars_result written =
        std::to_chars(rms, rms + sizeof rms, statistics.rms, std::chars_format::fixed, 2);
    const std::string rms_text(rms, written.ptr);
    return "microphone stats device=\"" + microphone.deviceName +
           "\" sampleRate=" + std::to_string(wav_rate_field(microphone.sampleRate)) +
           " channels=" + std::to_string(microphone.channels) +
           " sampleFormat=" + microphone.sampleFormat + " buffers=" + std::to_string(buffer_count) +
           " samples=" + std::to_string(sample_count) + " peak=" + std::to_string(statistics.peak) +
           " rms=" + rms_text + " nonzero=" + std::to_string(statistics.nonzero);
}

}  // namespace quorvel::host

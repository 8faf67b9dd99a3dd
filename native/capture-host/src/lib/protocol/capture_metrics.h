#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "quorvel/common/json_writer.h"

namespace quorvel::host {

// The capture counters of one recording: the system half from the tap, the
// microphone half from the microphone stream and its finished track.
struct CaptureMetrics {
    uint64_t audioBufferCount = 0;
    uint64_t microphoneBufferCount = 0;
    uint64_t audioSampleCount = 0;
    uint64_t microphoneSampleCount = 0;
    double microphoneSampleRate = 0.0;
    uint64_t microphoneChannels = 0;
    std::optional<std::string> microphoneDeviceName;
    std::optional<std::string> microphoneSampleFormat;
    int16_t microphonePeakAmplitude = 0;
    double microphoneRmsAmplitude = 0.0;
    uint64_t microphoneNonzeroSampleCount = 0;
    // Samples whose write to their track failed (a full disk, a quota, a
    // file-size limit); the sample counts above hold only what the tracks
    // hold. Not written with the other members: a recording that lost some
    // says so in its state and notes (track_write_warning).
    uint64_t audioFailedWriteSampleCount = 0;
    uint64_t microphoneFailedWriteSampleCount = 0;

    bool operator==(const CaptureMetrics&) const = default;
};

// The text telling that part of the recording could not be written to its
// tracks, or none when every write succeeded.
std::optional<std::string> track_write_warning(const CaptureMetrics& metrics);

// All eleven members; an absent name or format is written as null.
void write_capture_metrics(common::JsonWriter& writer, const CaptureMetrics& metrics);

}  // namespace quorvel::host

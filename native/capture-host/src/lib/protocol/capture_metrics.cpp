/*
 * Turns the counters of one recording into two outputs: a JSON object for the metrics and a
 * sentence for samples that were lost. The two read separate fields, so a caller that writes the
 * metrics alone reports no loss.
 */
#include "lib/protocol/capture_metrics.h"

#include "quorvel/common/json_optional_members.h"

namespace quorvel::host {

std::optional<std::string> track_write_warning(const CaptureMetrics& metrics) {
    if (metrics.audioFailedWriteSampleCount == 0 && metrics.microphoneFailedWriteSampleCount == 0) {
        return std::nullopt;
    }
    // Both counts are named even when one is zero: 480 and 0 give "480 system audio samples and 0
    // microphone samples".
    return "Part of the recording could not be written to disk: " +
           std::to_string(metrics.audioFailedWriteSampleCount) + " system audio samples and " +
           std::to_string(metrics.microphoneFailedWriteSampleCount) +
           " microphone samples are missing from their tracks or silent in them. Check the free "
           "disk space and the file-size limits.";
}

void write_capture_metrics(common::JsonWriter& writer, const CaptureMetrics& metrics) {
    writer.begin_object();
    writer.key("audioBufferCount").uint_value(metrics.audioBufferCount);
    writer.key("microphoneBufferCount").uint_value(metrics.microphoneBufferCount);
    writer.key("audioSampleCount").uint_value(metrics.audioSampleCount);
    writer.key("microphoneSampleCount").uint_value(metrics.microphoneSampleCount);
    writer.key("microphoneSampleRate").f64_value(metrics.microphoneSampleRate);
    writer.key("microphoneChannels").uint_value(metrics.microphoneChannels);
    // Unknown names are written as null instead of being left out, so the object has the same
    // eleven keys for every recording.
    common::write_string_or_null_member(writer, "microphoneDeviceName",
                                        metrics.microphoneDeviceName);
    common::write_string_or_null_member(writer, "microphoneSampleFormat",
                                        metrics.microphoneSampleFormat);
    writer.key("microphonePeakAmplitude").int_value(metrics.microphonePeakAmplitude);
    // A NaN here becomes null, as JSON has no number for it.
    writer.key("microphoneRmsAmplitude").f64_value(metrics.microphoneRmsAmplitude);
    writer.key("microphoneNonzeroSampleCount").uint_value(metrics.microphoneNonzeroSampleCount);
    writer.end_object();
}

}  // namespace quorvel::host

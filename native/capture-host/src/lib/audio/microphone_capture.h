#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lib/audio/capture_queue.h"
#include "lib/audio/capture_sink.h"
#include "lib/audio/track_writer.h"
#include "quorvel/common/result.h"
#include "quorvel/platform/audio_input.h"

namespace quorvel::host {

inline constexpr const char* DISABLE_MIC_CAPTURE_VARIABLE = "QUORVEL_DISABLE_MIC_CAPTURE";
inline constexpr const char* MICROPHONE_POISON_TEXT = "microphone writer lock was poisoned";

// What the stream's data callback owns: the capture state of the
// microphone (its own copy of the live sender; writer and counters shared
// with the MicrophoneCapture) and the stream's channel count.
struct MicrophoneCallbackState {
    CaptureState state;
    size_t channels = 1;
};

// The microphone recorder of a session. Dropping `stream` ends the
// callbacks and closes the microphone queue. Destroying a handle releases
// it (release_microphone_capture); a moved-from one holds nothing.
struct MicrophoneCapture {
    std::string trackPath;
    std::string deviceName;    // "Unknown microphone" when unreadable, "disabled" when off
    std::string sampleFormat;  // "I16", "U16" or "F32", "disabled" when off
    std::shared_ptr<TrackWriter> writer;
    // bufferCount, sampleCount and peak, shared with the callback state.
    std::shared_ptr<CaptureCounters> counters;
    std::optional<platform::InputStream> stream;
    double sampleRate = 48000.0;
    uint32_t channels = 1;

    MicrophoneCapture() = default;
    MicrophoneCapture(MicrophoneCapture&& other) noexcept;
    MicrophoneCapture& operator=(MicrophoneCapture&& other) noexcept;
    ~MicrophoneCapture();
};

// Opens and starts an input stream on the default input device (absent,
// empty or "default" after trimming) or on the first device with exactly
// that name, in its default input configuration, recording into a new
// track at the device's rate. Logs the device line on standard error.
// `liveSender` is always dropped here; on success the callback state holds
// its own copy, so the queue stays open exactly as long as the stream.
common::Result<MicrophoneCapture> start_microphone_capture(
    const std::string& trackPath, const std::optional<std::string>& microphoneDeviceId,
    std::optional<CaptureSender> liveSender);

// The stream's error callback: one whole standard-error line.
void report_microphone_input_error(const common::Error& error);

// The first half of the stop: drops the stream (ending the callbacks and
// closing the queue), then rewrites the track header with its final length.
common::Status stop_microphone_stream_and_finish_track(MicrophoneCapture& capture);

// Drops the stream, the writer, the counters and the texts. A recorder
// whose stream was still running (never stopped) also gets its track header
// rewritten with the final length, as the stop would have done.
void release_microphone_capture(MicrophoneCapture& capture);

}  // namespace quorvel::host

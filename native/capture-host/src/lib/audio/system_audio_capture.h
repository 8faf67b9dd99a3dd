#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lib/audio/capture_queue.h"
#include "lib/audio/capture_sink.h"
#include "lib/audio/system_audio_objects.h"
#include "quorvel/common/result.h"
#include "quorvel/platform/coreaudio.h"

namespace quorvel::host {

inline constexpr const char* DISABLE_SYSTEM_AUDIO_TAP_VARIABLE = "QUORVEL_DISABLE_SYSTEM_AUDIO_TAP";

// The I/O procedure's client data. Its address is handed to the platform, so
// it is allocated once and neither moves nor is freed while the procedure
// can run.
struct SystemTapContext {
    CaptureState state;  // liveSender, writer, bufferCount, sampleCount, peak
    AudioStreamBasicDescription format{};
};

// The system half of the capture metrics, as the stop reads it.
struct SystemCaptureCounts {
    uint64_t audioBufferCount = 0;
    // What the track holds: the samples delivered but those of failed
    // writes that no later block covered with silence.
    uint64_t audioSampleCount = 0;
    uint64_t failedWriteSampleCount = 0;

    bool operator==(const SystemCaptureCounts&) const = default;
};

// The system-audio recorder of a session: a process tap, a private
// aggregate device over it and an I/O procedure registered on that device.
// Moving hands the platform objects over; destroying a handle that still
// holds them releases it (release_system_audio_capture).
struct SystemAudioCapture {
    // The procedure's client data comes first, so that it outlives the
    // platform objects, which follow in the order they are made.
    std::unique_ptr<SystemTapContext> tapContext;
    ProcessTap tap;
    AggregateDevice aggregateDevice;
    IoProcRegistration ioProc;
    // False for a recorder switched off by its environment variable.
    bool active = false;
    // Set when neither stopping nor destroying the procedure, nor
    // destroying its device, succeeded: the procedure may still run on its
    // thread, so nothing it uses is touched again and its context is never
    // freed. Holds the failed calls, which every later stop reports.
    std::optional<common::Error> io_proc_may_run;

    SystemAudioCapture() = default;
    SystemAudioCapture(SystemAudioCapture&& other) noexcept;
    SystemAudioCapture& operator=(SystemAudioCapture&& other) noexcept;
    ~SystemAudioCapture();
};

// Takes `liveSender` over in every case: into the context on success,
// dropped (closing the queue) on every other outcome. A failure destroys
// every platform object made before it, in reverse order; a track file
// already created stays on disk.
common::Result<SystemAudioCapture> start_system_audio_capture(
    const std::string& trackPath, const std::optional<std::string>& systemAudioDeviceId,
    std::optional<CaptureSender> liveSender);

// The aggregate device's I/O procedure; `inClientData` is the
// SystemTapContext. Reads the first input buffer only; always returns 0.
OSStatus system_audio_ioproc(AudioObjectID inDevice, const AudioTimeStamp* inNow,
                             const AudioBufferList* inInputData, const AudioTimeStamp* inInputTime,
                             AudioBufferList* outOutputData, const AudioTimeStamp* inOutputTime,
                             void* inClientData);

// Stops and destroys the platform objects, closes the live queue and
// finishes the track header. A second call destroys nothing more and
// rewrites the same header. When the procedure could not be ended it may
// still be appending to the track: then the queue and the track are left
// alone and the stop fails, now and on every later call.
common::Result<SystemCaptureCounts> stop_system_audio_capture(SystemAudioCapture& capture);

// The rate the recorder's track is written at, which is also the rate of
// the samples on its live queue: the tap's rate, or 48 kHz when the tap
// reports none (0 or NaN) or the recorder is switched off.
double system_track_sample_rate(const SystemAudioCapture& capture);

// Stops (ignoring the result), then frees the context, unless the procedure
// could not be ended: then the context is left allocated (a small leak, with
// its open track) rather than freed under a procedure that may still use it.
void release_system_audio_capture(SystemAudioCapture& capture);

}  // namespace quorvel::host

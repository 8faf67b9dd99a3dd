#include "lib/audio/system_audio_capture.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <cstdlib>
#include <string_view>
#include <utility>

#include "quorvel/common/unicode_text.h"

namespace quorvel::host {
namespace {

constexpr double DEFAULT_TRACK_RATE = 48000.0;
constexpr const char* SYSTEM_POISON_TEXT = "system writer lock was poisoned";

bool system_audio_switched_off() {
    const char* value = std::getenv(DISABLE_SYSTEM_AUDIO_TAP_VARIABLE);
    return value != nullptr && std::string_view(value) == "1";
}

std::string status_text(std::string_view call, OSStatus status) {
    return std::string(call) + " failed with OSStatus " + std::to_string(status);
}

// The platform objects' teardown: an error naming the failed calls when the
// procedure may still run, none otherwise (a failed stop followed by a good
// destroy means the procedure has ended).
std::optional<common::Error> tear_down_platform_objects(SystemAudioCapture& capture) {
    const IoProcEnd end = capture.ioProc.reset();
    const OSStatus device_status = capture.aggregateDevice.reset();
    capture.tap.reset();
    // The device's destruction ends every procedure registered on it.
    if (end.ended() || device_status == 0) return std::nullopt;
    return common::Error(status_text("AudioHardwareDestroyAggregateDevice", device_status))
        .context(status_text("AudioDeviceDestroyIOProcID", end.destroyStatus))
        .context(status_text("AudioDeviceStop", end.stopStatus))
        .context("system audio capture could not be stopped");
}

// The UID of the output device to tap, or none for the whole system output.
common::Result<std::optional<std::string>> requested_device_uid(
    const std::optional<std::string>& device_id) {
    if (!device_id) return std::optional<std::string>();
    std::string_view trimmed = common::trim_unicode_whitespace(*device_id);
    if (trimmed.empty() || trimmed == "default") return std::optional<std::string>();
    if (size_t nul = trimmed.find('\0'); nul != std::string_view::npos) {
        return common::Error("nul byte found in provided data at position: " + std::to_string(nul))
            .context("Selected system audio source has an invalid device identifier.");
    }
    return std::optional<std::string>(std::string(trimmed));
}

// A tap that reports no usable rate (0 or NaN) is recorded at 48 kHz.
double track_rate(const AudioStreamBasicDescription& format) {
    return format.mSampleRate > 0.0 ? format.mSampleRate : DEFAULT_TRACK_RATE;
}

}  // namespace

SystemAudioCapture::SystemAudioCapture(SystemAudioCapture&& other) noexcept
    : tapContext(std::move(other.tapContext)),
      tap(std::move(other.tap)),
      aggregateDevice(std::move(other.aggregateDevice)),
      ioProc(std::move(other.ioProc)),
      active(std::exchange(other.active, false)),
      io_proc_may_run(std::exchange(other.io_proc_may_run, std::nullopt)) {}

SystemAudioCapture& SystemAudioCapture::operator=(SystemAudioCapture&& other) noexcept {
    if (this != &other) {
        release_system_audio_capture(*this);
        tapContext = std::move(other.tapContext);
        tap = std::move(other.tap);
        aggregateDevice = std::move(other.aggregateDevice);
        ioProc = std::move(other.ioProc);
        active = std::exchange(other.active, false);
        io_proc_may_run = std::exchange(other.io_proc_may_run, std::nullopt);
    }
    return *this;
}

SystemAudioCapture::~SystemAudioCapture() { release_system_audio_capture(*this); }

common::Result<SystemAudioCapture> start_system_audio_capture(
    const std::string& trackPath, const std::optional<std::string>& systemAudioDeviceId,
    std::optional<CaptureSender> liveSender) {
    if (system_audio_switched_off()) {
        liveSender.reset();
        // The header-only track is written and closed at once.
        QUORVEL_TRY(create_track(trackPath, DEFAULT_TRACK_RATE));
        return SystemAudioCapture();
    }

    QUORVEL_ASSIGN_OR_RETURN(std::optional<std::string> uid,
                             requested_device_uid(systemAudioDeviceId));

    // Made before the platform objects so that a failed start frees it after
    // them, once the procedure it serves is gone.
    auto context = std::make_unique<SystemTapContext>();
    QUORVEL_ASSIGN_OR_RETURN(ProcessTap tap, create_process_tap(uid));
    QUORVEL_ASSIGN_OR_RETURN(const AudioStreamBasicDescription format, read_tap_format(tap));
    QUORVEL_ASSIGN_OR_RETURN(std::shared_ptr<TrackWriter> writer,
                             create_track(trackPath, track_rate(format)));
    QUORVEL_ASSIGN_OR_RETURN(AggregateDevice device, create_aggregate_device(tap));

    context->state.writer = std::move(writer);
    context->state.liveSender = std::move(liveSender);
    context->format = format;
    QUORVEL_ASSIGN_OR_RETURN(IoProcRegistration io_proc,
                             register_io_proc(device, system_audio_ioproc, context.get()));
    QUORVEL_TRY(io_proc.start());

    SystemAudioCapture capture;
    capture.tapContext = std::move(context);
    capture.tap = std::move(tap);
    capture.aggregateDevice = std::move(device);
    capture.ioProc = std::move(io_proc);
    capture.active = true;
    return capture;
}

OSStatus system_audio_ioproc(AudioObjectID, const AudioTimeStamp*,
                             const AudioBufferList* inInputData, const AudioTimeStamp*,
                             AudioBufferList*, const AudioTimeStamp*, void* inClientData) {
    if (inInputData == nullptr || inClientData == nullptr) return 0;
    if (inInputData->mNumberBuffers == 0) return 0;
    auto& context = *static_cast<SystemTapContext*>(inClientData);
    const AudioBuffer& buffer = inInputData->mBuffers[0];
    const UInt32 bytes = buffer.mDataByteSize;
    if (bytes == 0 || buffer.mData == nullptr) return 0;

    const AudioStreamBasicDescription& format = context.format;
    const UInt32 channels = format.mChannelsPerFrame > 0 ? format.mChannelsPerFrame : 1;
    const UInt32 need = format.mBytesPerFrame > channels ? format.mBytesPerFrame : channels;
    if (bytes < need || format.mFormatID != kAudioFormatLinearPCM) return 0;

    if (need > 3 && (format.mFormatFlags & kAudioFormatFlagIsFloat) != 0) {
        downmix_f32_to_mono_i16(static_cast<const float*>(buffer.mData), bytes / 4, channels,
                                context.state);
    } else if (need > 1) {
        downmix_i16_to_mono_i16(static_cast<const int16_t*>(buffer.mData), bytes / 2, channels,
                                context.state);
    }
    return 0;
}

common::Result<SystemCaptureCounts> stop_system_audio_capture(SystemAudioCapture& capture) {
    if (!capture.active) return SystemCaptureCounts{};

    // The procedure is ended before anything it reads is touched: the sink
    // reads liveSender without a lock and appends to the track.
    if (!capture.io_proc_may_run) capture.io_proc_may_run = tear_down_platform_objects(capture);
    if (capture.io_proc_may_run) return *capture.io_proc_may_run;

    if (!capture.tapContext) return common::Error("missing system capture writer state");
    CaptureState& state = capture.tapContext->state;
    state.liveSender.reset();
    SystemCaptureCounts counts;
    counts.audioBufferCount = state.counters->bufferCount.load();
    counts.audioSampleCount = state.counters->sampleCount.load();
    if (!state.writer) return common::Error("missing system capture writer state");
    QUORVEL_TRY(finish_track(*state.writer, SYSTEM_POISON_TEXT));
    const TrackWriteLoss loss = track_write_loss(*state.writer);
    counts.audioSampleCount = loss.held_of(counts.audioSampleCount);
    counts.failedWriteSampleCount = loss.failedSamples;
    return counts;
}

double system_track_sample_rate(const SystemAudioCapture& capture) {
    return capture.tapContext ? track_rate(capture.tapContext->format) : DEFAULT_TRACK_RATE;
}

void release_system_audio_capture(SystemAudioCapture& capture) {
    (void)stop_system_audio_capture(capture);
    // The platform may still call a procedure it failed to stop or destroy;
    // leaking its client data is the lesser harm than freeing it under it.
    if (capture.io_proc_may_run) {
        SystemTapContext* kept = capture.tapContext.release();
#if defined(__SANITIZE_ADDRESS__)
        // Deliberate: the leak checker is told so, and reports only others.
        __lsan_ignore_object(kept);
#else
        (void)kept;
#endif
    }
    capture.tapContext.reset();
}

}  // namespace quorvel::host

/*
 * Records one microphone into a track file and, if a sender is given, a live queue. The start
 * picks a device, creates the track and builds a stream whose callback owns the sender and shares
 * the writer and counters with the returned MicrophoneCapture. From then on audio flows from the
 * stream's callback through the downmix functions, without passing through the handle. Stopping
 * drops the stream before the header is finished. Releasing does the same for a recorder that was
 * not stopped, and is also what the destructor and move assignment use.
 */
#include "lib/audio/microphone_capture.h"

#include <cstdlib>
#include <span>
#include <string_view>
#include <utility>

#include "lib/audio/host_stderr_prefix.h"
#include "quorvel/common/fd_io.h"
#include "quorvel/common/unicode_text.h"

namespace quorvel::host {
namespace {

constexpr double DISABLED_TRACK_RATE = 48000.0;

// Unset, "true", "01" and "1 " all leave the microphone on. The variable is read at each start, so
// a change does not affect a recorder that is already running.
bool microphone_switched_off() {
    const char* value = std::getenv(DISABLE_MIC_CAPTURE_VARIABLE);
    return value != nullptr && std::string_view(value) == "1";
}

// One write per line, so lines of other threads never land inside it.
void write_standard_error_line(const std::string& line) {
    (void)common::write_all(
        2, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
}

// The id is trimmed but the device names are not, and the comparison is case-sensitive: " default
// " means the default device, while "Default" is looked up as a name. `wanted` is a view into the
// caller's string, which has to outlive it.
common::Result<platform::InputDevice> select_input_device(
    const platform::AudioInputHost& host, const std::optional<std::string>& device_id) {
    std::string_view wanted =
        device_id ? common::trim_unicode_whitespace(*device_id) : std::string_view();
    if (wanted.empty() || wanted == "default") {
        auto device = host.default_input_device();
        if (!device) return common::Error("No default microphone input device is available.");
        return std::move(*device);
    }
    auto devices = host.input_devices();
    if (!devices) {
        return std::move(devices).error().context("Failed to list microphone input devices.");
    }
    std::string names;
    for (platform::InputDevice& device : *devices) {
        auto name = device.name();
        // Returning at once makes the first of several equal names win. A device whose name cannot
        // be read is passed over, and is missing from the logged list too.
        if (name && *name == wanted) return std::move(device);
        if (name) names += (names.empty() ? "\"" : ", \"") + *name + "\"";
    }
    // The names that do exist, since the application's id may be stale or
    // another field of the device.
    write_standard_error_line(std::string(HOST_STDERR_PREFIX) +
                              "no microphone input device is named \"" + std::string(wanted) +
                              "\"; the input devices are " +
                              (names.empty() ? std::string("none") : names) + "\n");
    return common::Error("Selected microphone input device is unavailable: " + std::string(wanted));
}

// The returned callback holds a share of the state, so writer, counters and sender live at least
// as long as the stream keeps the callback. Samples are passed on as a count of values, not
// frames.
platform::InputDataCallback data_callback(platform::SampleFormat format,
                                          std::shared_ptr<MicrophoneCallbackState> state) {
    switch (format) {
        case platform::SampleFormat::F32:
            return [state](const platform::InputData& data) {
                auto samples = data.samples_as<float>();
                downmix_f32_to_mono_i16(samples.data(), samples.size(), state->channels,
                                        state->state);
            };
        case platform::SampleFormat::I16:
            return [state](const platform::InputData& data) {
                auto samples = data.samples_as<int16_t>();
                downmix_i16_to_mono_i16(samples.data(), samples.size(), state->channels,
                                        state->state);
            };
        // Anything but F32 and I16 is read as U16 here, so the caller must have refused other
        // formats already.
        default:
            return [state](const platform::InputData& data) {
                auto samples = data.samples_as<uint16_t>();
                downmix_u16_to_mono_i16(samples.data(), samples.size(), state->channels,
                                        state->state);
            };
    }
}

}  // namespace

// Moving from a std::optional leaves it engaged, hence the exchange: the source must end up
// without a stream, or it would look like a running recorder.
MicrophoneCapture::MicrophoneCapture(MicrophoneCapture&& other) noexcept
    : trackPath(std::move(other.trackPath)),
      deviceName(std::move(other.deviceName)),
      sampleFormat(std::move(other.sampleFormat)),
      writer(std::move(other.writer)),
      counters(std::move(other.counters)),
      stream(std::exchange(other.stream, std::nullopt)),
      sampleRate(other.sampleRate),
      channels(other.channels) {}

MicrophoneCapture& MicrophoneCapture::operator=(MicrophoneCapture&& other) noexcept {
    if (this != &other) {
        // A recorder this handle still holds is ended first, with its track header finished. The
        // self-assignment check keeps that from destroying the very recorder being assigned.
        release_microphone_capture(*this);
        trackPath = std::move(other.trackPath);
        deviceName = std::move(other.deviceName);
        sampleFormat = std::move(other.sampleFormat);
        writer = std::move(other.writer);
        counters = std::move(other.counters);
        stream = std::exchange(other.stream, std::nullopt);
        sampleRate = other.sampleRate;
        channels = other.channels;
    }
    return *this;
}

MicrophoneCapture::~MicrophoneCapture() { release_microphone_capture(*this); }

// Only logs. The stream, the writer and the counters stay as they are, so what was recorded before
// the error can still be finished by the stop.
void report_microphone_input_error(const common::Error& error) {
    write_standard_error_line(std::string(HOST_STDERR_PREFIX) +
                              "microphone input error: " + error.message() + "\n");
}

// The order of steps decides what a failure leaves behind: up to the device configuration no file
// exists yet, while a later failure leaves a track with only its header.
common::Result<MicrophoneCapture> start_microphone_capture(
    const std::string& trackPath, const std::optional<std::string>& microphoneDeviceId,
    std::optional<CaptureSender> liveSender) {
    // Whatever happens below, the caller's sending end is gone on return.
    std::optional<CaptureSender> sender = std::move(liveSender);
    // The moved-from optional still counts as engaged, so it is emptied explicitly.
    liveSender.reset();

    if (microphone_switched_off()) {
        // No stream will feed the queue, so it is closed before the track is made. The track
        // itself is still created, which gives the stop a writer to finish.
        sender.reset();
        QUORVEL_ASSIGN_OR_RETURN(auto writer, create_track(trackPath, DISABLED_TRACK_RATE));
        MicrophoneCapture capture;
        capture.trackPath = trackPath;
        capture.deviceName = "disabled";
        capture.sampleFormat = "disabled";
        capture.writer = std::move(writer);
        capture.counters = std::make_shared<CaptureCounters>();
        capture.sampleRate = DISABLED_TRACK_RATE;
        capture.channels = 1;
        return capture;
    }

    const platform::AudioInputHost host = platform::default_audio_input_host();
    QUORVEL_ASSIGN_OR_RETURN(platform::InputDevice device,
                             select_input_device(host, microphoneDeviceId));
    QUORVEL_ASSIGN_OR_RETURN(platform::InputStreamConfig config, device.default_input_config());

    // The downmix needs at least one channel, so a reported 0 is taken as 1.
    const uint32_t channels = config.channels > 0 ? config.channels : 1;
    const double sample_rate = static_cast<double>(config.sampleRate);
    auto name = device.name();
    std::string device_name = name ? std::move(*name) : std::string("Unknown microphone");
    std::string format_name(platform::sample_format_name(config.sampleFormat));

    write_standard_error_line(std::string(HOST_STDERR_PREFIX) + "microphone input device=\"" +
                              device_name + "\" sampleRate=" + std::to_string(config.sampleRate) +
                              " channels=" + std::to_string(channels) +
                              " sampleFormat=" + format_name + "\n");

    QUORVEL_ASSIGN_OR_RETURN(std::shared_ptr<TrackWriter> writer,
                             create_track(trackPath, sample_rate));

    auto counters = std::make_shared<CaptureCounters>();
    auto callback_state = std::make_shared<MicrophoneCallbackState>();
    callback_state->state.writer = writer;
    callback_state->state.counters = counters;
    callback_state->state.liveSender = std::move(sender);
    callback_state->channels = channels;

    // This check has to come before data_callback, which would treat an unlisted format as U16. On
    // return callback_state goes away and closes the queue with it.
    if (config.sampleFormat != platform::SampleFormat::I16 &&
        config.sampleFormat != platform::SampleFormat::U16 &&
        config.sampleFormat != platform::SampleFormat::F32) {
        return common::Error("Unsupported microphone input format: " + format_name);
    }
    // The state is moved, not shared, so the callback becomes the sole owner of the sender and
    // dropping the stream closes the queue.
    auto on_data = data_callback(config.sampleFormat, std::move(callback_state));
    QUORVEL_ASSIGN_OR_RETURN(
        platform::InputStream stream,
        device.build_input_stream(config, std::move(on_data), report_microphone_input_error));
    QUORVEL_TRY(stream.play());

    MicrophoneCapture capture;
    capture.trackPath = trackPath;
    capture.deviceName = std::move(device_name);
    capture.sampleFormat = std::move(format_name);
    capture.writer = std::move(writer);
    capture.counters = std::move(counters);
    capture.stream = std::move(stream);
    capture.sampleRate = sample_rate;
    capture.channels = channels;
    return capture;
}

common::Status stop_microphone_stream_and_finish_track(MicrophoneCapture& capture) {
    // Dropped before the header is written, since a block appended afterwards would not be in the
    // stated length. Writer and counters stay in place for the caller to read.
    capture.stream.reset();
    if (!capture.writer) return common::Error("missing microphone capture writer state");
    return finish_track(*capture.writer, MICROPHONE_POISON_TEXT);
}

void release_microphone_capture(MicrophoneCapture& capture) {
    // A stream still running means the stop never reached this recorder:
    // its track still has the header that says 0 data bytes, which many
    // readers take for an empty track. The release is the last chance to
    // state the true length; a failure leaves the readable initial header.
    const bool stopped = !capture.stream;
    // `stopped` had to be taken before this line, which makes every recorder look stopped. A
    // second release finds neither stream nor writer and does nothing.
    capture.stream.reset();
    if (!stopped && capture.writer) (void)finish_track(*capture.writer, MICROPHONE_POISON_TEXT);
    capture.writer.reset();
    capture.counters.reset();
    capture.trackPath.clear();
    capture.deviceName.clear();
    capture.sampleFormat.clear();
}

}  // namespace quorvel::host

/*
 * Takes a snapshot of the sound server's sinks, microphones and defaults, and classifies each
 * sink's transport. read_pulse_devices() sends three requests whose callbacks, on the loop thread,
 * copy the server's records into one Collected on the caller's stack. The caller sleeps in
 * complete() meanwhile, then moves the snapshot out and drops defaults that are not in its lists.
 * Libpulse's records last only as long as the callback, so everything kept is copied into strings
 * and numbers.
 */
#include "pulse_devices.h"

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/proplist.h>

#include <algorithm>
#include <cctype>

namespace quorvel::platform {
namespace {

// An absent property list, a missing key and a value that is not text all give an empty string,
// which matches none of the transport tests.
std::string property(const pa_proplist* properties, const char* key) {
    const char* value = properties != nullptr ? pa_proplist_gets(properties, key) : nullptr;
    return value != nullptr ? std::string(value) : std::string();
}

std::string lower(std::string text) {
    // Going through unsigned char matters: std::tolower is undefined for negative values, which
    // bytes above 127 can be as plain char.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// Only these two little-endian layouts are told apart; 24-bit or big-endian samples, for example,
// become Other.
PulseSampleFormat sample_format_of(pa_sample_format_t format) {
    switch (format) {
        case PA_SAMPLE_S16LE:
            return PulseSampleFormat::S16LE;
        case PA_SAMPLE_FLOAT32LE:
            return PulseSampleFormat::Float32LE;
        default:
            return PulseSampleFormat::Other;
    }
}

// The userdata shared by the three callbacks. It must outlive each operation until that has
// finished or been cancelled.
struct Collected {
    PulseConnection* connection;
    PulseDeviceSnapshot snapshot;
};

void on_sink(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto* collected = static_cast<Collected*>(userdata);
    // A call with a non-zero eol carries no device, so there is nothing to copy.
    if (eol != 0 || info == nullptr) return;
    PulseSink sink;
    sink.name = info->name != nullptr ? info->name : "";
    sink.description = info->description != nullptr ? info->description : sink.name;
    sink.monitor_source = info->monitor_source_name != nullptr ? info->monitor_source_name : "";
    sink.sample_rate = info->sample_spec.rate;
    sink.channels = info->sample_spec.channels;
    PulseDeviceProperties properties;
    properties.bus = property(info->proplist, PA_PROP_DEVICE_BUS);
    properties.form_factor = property(info->proplist, PA_PROP_DEVICE_FORM_FACTOR);
    properties.profile_name = property(info->proplist, PA_PROP_DEVICE_PROFILE_NAME);
    properties.api_name = property(info->proplist, PA_PROP_DEVICE_API);
    // A sink without ports has no active port; the field then stays empty and the transport rests
    // on the other properties.
    if (info->active_port != nullptr && info->active_port->name != nullptr) {
        properties.active_port = info->active_port->name;
    }
    sink.transport = pulse_sink_transport(properties);
    collected->snapshot.sinks.push_back(std::move(sink));
}

void on_source(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* collected = static_cast<Collected*>(userdata);
    if (eol != 0 || info == nullptr) return;
    // A monitor hears a sink; it is no microphone.
    if (info->monitor_of_sink != PA_INVALID_INDEX) return;
    PulseSource source;
    source.name = info->name != nullptr ? info->name : "";
    source.description = info->description != nullptr ? info->description : source.name;
    source.sample_format = sample_format_of(info->sample_spec.format);
    source.sample_rate = info->sample_spec.rate;
    source.channels = info->sample_spec.channels;
    collected->snapshot.sources.push_back(std::move(source));
}

// Answers once, with no end-of-list call. A name the server leaves null keeps the default empty.
void on_server(pa_context*, const pa_server_info* info, void* userdata) {
    auto* collected = static_cast<Collected*>(userdata);
    if (info == nullptr) return;
    if (info->default_sink_name != nullptr) {
        collected->snapshot.default_sink = info->default_sink_name;
    }
    if (info->default_source_name != nullptr) {
        collected->snapshot.default_source = info->default_source_name;
    }
}

}  // namespace

// The pointer leads into `sinks`, so it is valid only while this snapshot lives and the vector is
// unchanged. With equal names the first wins.
const PulseSink* PulseDeviceSnapshot::sink_named(const std::string& name) const {
    for (const auto& sink : sinks) {
        if (sink.name == name) return &sink;
    }
    return nullptr;
}

const PulseSource* PulseDeviceSnapshot::source_named(const std::string& name) const {
    for (const auto& source : sources) {
        if (source.name == name) return &source;
    }
    return nullptr;
}

common::Result<PulseDeviceSnapshot> read_pulse_devices(PulseConnection& connection) {
    // The callbacks that would end the wait run on this very thread, so waiting here could never
    // succeed.
    if (connection.on_loop_thread()) {
        return common::Error("The sound server cannot be asked from its own callbacks.");
    }
    Collected collected{&connection, {}};
    PulseConnection::Lock lock(connection);
    pa_context* context = connection.context();
    // Three requests in flight at once; each is waited for in turn.
    pa_operation* sinks = pa_context_get_sink_info_list(context, &on_sink, &collected);
    pa_operation* sources = pa_context_get_source_info_list(context, &on_source, &collected);
    pa_operation* server = pa_context_get_server_info(context, &on_server, &collected);
    bool ok = connection.complete(sinks);
    // complete() stands before `&& ok` so that it runs even after a failure: skipping it would
    // leave an operation unreleased, its callback still pointing at `collected`. Each wait has its
    // own 2000 ms, so three timeouts in a row take about 6 seconds.
    ok = connection.complete(sources) && ok;
    ok = connection.complete(server) && ok;
    if (!ok) {
        return common::Error("The sound server did not list its devices: " +
                             connection.last_error_text());
    }
    PulseDeviceSnapshot snapshot = std::move(collected.snapshot);
    // A default that is a monitor (or gone) is no default microphone.
    if (snapshot.source_named(snapshot.default_source) == nullptr) snapshot.default_source.clear();
    // Sinks are not filtered, so this clears only a name that the listing did not return.
    if (snapshot.sink_named(snapshot.default_sink) == nullptr) snapshot.default_sink.clear();
    return snapshot;
}

// The first match wins, so the order decides. A "pci" card with profile "output:hdmi-stereo" is
// HDMI, because port and profile are tested before the built-in case, while a "usb" device with an
// HDMI port stays USB.
UInt32 pulse_sink_transport(const PulseDeviceProperties& properties) {
    const std::string bus = lower(properties.bus);
    const std::string port = lower(properties.active_port);
    const std::string profile = lower(properties.profile_name);
    if (bus == "bluetooth" || properties.api_name == "bluez") {
        return kAudioDeviceTransportTypeBluetooth;
    }
    if (bus == "usb") return kAudioDeviceTransportTypeUSB;
    if (contains(port, "hdmi") || contains(profile, "hdmi")) return kAudioDeviceTransportTypeHDMI;
    if (contains(port, "displayport") || contains(profile, "displayport")) {
        return kAudioDeviceTransportTypeDisplayPort;
    }
    if (bus == "pci" || lower(properties.form_factor) == "internal") {
        return kAudioDeviceTransportTypeBuiltIn;
    }
    return 0;
}

}  // namespace quorvel::platform

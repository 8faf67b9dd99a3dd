#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pulse_connection.h"
#include "quorvel/common/result.h"
#include "quorvel/platform/coreaudio.h"

namespace quorvel::platform {

// A sample layout as the sound server names it: the two that streams are
// opened in, and every other.
enum class PulseSampleFormat { S16LE, Float32LE, Other };

struct PulseSink {
    std::string name;
    std::string description;
    std::string monitor_source;
    uint32_t sample_rate = 0;
    uint32_t channels = 0;
    // A transport code of coreaudio.h, 0 when it is none of those.
    UInt32 transport = 0;
};

struct PulseSource {
    std::string name;
    std::string description;
    PulseSampleFormat sample_format = PulseSampleFormat::Other;
    uint32_t sample_rate = 0;
    uint32_t channels = 0;
};

// What the server has now: sinks and the sources that are not monitors, in
// the server's order, and its defaults.
struct PulseDeviceSnapshot {
    std::vector<PulseSink> sinks;
    std::vector<PulseSource> sources;
    std::string default_sink;
    std::string default_source;

    const PulseSink* sink_named(const std::string& name) const;
    const PulseSource* source_named(const std::string& name) const;
};

// Reads the snapshot (the connection's lock is taken here).
common::Result<PulseDeviceSnapshot> read_pulse_devices(PulseConnection& connection);

// The transport of a sink from its device properties ("device.bus",
// "device.form_factor", "device.profile.name", the active port): bluetooth,
// usb, hdmi or display-port, built-in for a sound card on the board, 0 for
// anything else.
struct PulseDeviceProperties {
    std::string bus;
    std::string form_factor;
    std::string profile_name;
    std::string active_port;
    std::string api_name;
};
UInt32 pulse_sink_transport(const PulseDeviceProperties& properties);

}  // namespace quorvel::platform

// The transport a sink reports, from its device properties.

#include "pulse_devices.h"

#include <gtest/gtest.h>

namespace quorvel::platform {
namespace {

// Each row fills PulseDeviceProperties by position (bus, form factor, profile, active port, API),
// so reordering that struct's string fields would shift the values without a compile error.
TEST(PulseSinkTransport, FollowsTheBusThePortAndTheProfile) {
    struct Case {
        PulseDeviceProperties properties;
        UInt32 transport;
    };
    // The HDMI row is also "pci" and "internal", which pins the HDMI test ahead of the built-in
    // one.
    const Case cases[] = {
        {{"bluetooth", "headset", "a2dp-sink", "", "bluez"}, kAudioDeviceTransportTypeBluetooth},
        {{"", "", "", "", "bluez"}, kAudioDeviceTransportTypeBluetooth},
        {{"usb", "headset", "analog-stereo", "analog-output", "alsa"},
         kAudioDeviceTransportTypeUSB},
        {{"pci", "internal", "output:hdmi-stereo", "hdmi-output-0", "alsa"},
         kAudioDeviceTransportTypeHDMI},
        {{"pci", "", "output:displayport-stereo", "", "alsa"},
         kAudioDeviceTransportTypeDisplayPort},
        {{"pci", "internal", "analog-stereo", "analog-output-speaker", "alsa"},
         kAudioDeviceTransportTypeBuiltIn},
        // A null sink, a network sink: nothing known.
        {{"", "", "", "", ""}, 0},
        {{"network", "", "", "", ""}, 0},
    };
    for (const Case& c : cases) {
        // Names the failing row, such as "pci/output:hdmi-stereo"; rows with neither bus nor
        // profile all read "/".
        SCOPED_TRACE(c.properties.bus + "/" + c.properties.profile_name);
        EXPECT_EQ(pulse_sink_transport(c.properties), c.transport);
    }
}

}  // namespace
}  // namespace quorvel::platform

#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/common/json_reader.h"
#include "quorvel/common/json_writer.h"
#include "quorvel/common/result.h"

namespace quorvel::host {

// One selectable input or output device.
struct AudioDeviceOption {
    std::string id;
    std::string name;
    bool isDefault = false;
    std::optional<std::string> transport;
    bool isBluetooth = false;

    bool operator==(const AudioDeviceOption&) const = default;
};

struct AudioDeviceLists {
    std::vector<AudioDeviceOption> microphoneInputs;
    std::vector<AudioDeviceOption> systemAudioOutputs;

    bool operator==(const AudioDeviceLists&) const = default;
};

// What the capabilities command reports.
struct HostCapabilities {
    std::string agentVersion;
    bool captureAvailable = false;
    bool transcriptionBackendAvailable = false;
    bool transcriptionConfigured = false;
    AudioDeviceLists audioDevices;
    std::vector<std::string> issues;

    bool operator==(const HostCapabilities&) const = default;
};

// `transport` is written as null when absent.
void write_audio_device_option(common::JsonWriter& writer, const AudioDeviceOption& option);
void write_audio_device_lists(common::JsonWriter& writer, const AudioDeviceLists& lists);
void write_host_capabilities(common::JsonWriter& writer, const HostCapabilities& capabilities);

// Reads one device (object, or array of all five members; only `transport`
// may be null or, in an object, missing).
common::Status json_read(common::JsonReader& reader, AudioDeviceOption& out);

// Decodes a whole document holding an array of devices, as the output-device
// list is given.
common::Result<std::vector<AudioDeviceOption>> read_audio_device_options(std::string_view text);

}  // namespace quorvel::host

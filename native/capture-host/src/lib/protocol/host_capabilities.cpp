/*
 * Converts device lists and host capabilities to JSON, and reads devices back. The writers nest:
 * capabilities hold the device lists, each list holds devices, and write_audio_device_option
 * writes each one. Reading goes through a field table instead of hand-written steps, so the table
 * and that writer have to agree on the member names.
 */
#include "lib/protocol/host_capabilities.h"

#include "quorvel/common/json_optional_members.h"
#include "quorvel/common/json_record.h"

namespace quorvel::host {

using common::json_optional;
using common::json_required;
using common::JsonField;

namespace {

// A member added to AudioDeviceOption needs an entry here and a line in write_audio_device_option.
// Transport is the optional one, which lets the null written for an absent value be read back.
constexpr JsonField<AudioDeviceOption> DEVICE_FIELDS[] = {
    json_required<&AudioDeviceOption::id>("id"),
    json_required<&AudioDeviceOption::name>("name"),
    json_required<&AudioDeviceOption::isDefault>("isDefault"),
    json_optional<&AudioDeviceOption::transport>("transport"),
    json_required<&AudioDeviceOption::isBluetooth>("isBluetooth"),
};
constexpr common::JsonRecord<AudioDeviceOption> DEVICE{"struct AudioDeviceOption", DEVICE_FIELDS,
                                                       5};

// Supplies the value for a key the caller has just written; an empty list still gives [], so the
// key is not left without a value.
void write_device_array(common::JsonWriter& writer, const std::vector<AudioDeviceOption>& devices) {
    writer.begin_array();
    for (const AudioDeviceOption& device : devices) write_audio_device_option(writer, device);
    writer.end_array();
}

}  // namespace

void write_audio_device_option(common::JsonWriter& writer, const AudioDeviceOption& option) {
    writer.begin_object();
    writer.key("id").string_value(option.id);
    writer.key("name").string_value(option.name);
    writer.key("isDefault").bool_value(option.isDefault);
    common::write_string_or_null_member(writer, "transport", option.transport);
    writer.key("isBluetooth").bool_value(option.isBluetooth);
    writer.end_object();
}

void write_audio_device_lists(common::JsonWriter& writer, const AudioDeviceLists& lists) {
    writer.begin_object();
    writer.key("microphoneInputs");
    write_device_array(writer, lists.microphoneInputs);
    writer.key("systemAudioOutputs");
    write_device_array(writer, lists.systemAudioOutputs);
    writer.end_object();
}

void write_host_capabilities(common::JsonWriter& writer, const HostCapabilities& capabilities) {
    writer.begin_object();
    writer.key("agentVersion").string_value(capabilities.agentVersion);
    writer.key("captureAvailable").bool_value(capabilities.captureAvailable);
    writer.key("transcriptionBackendAvailable")
        .bool_value(capabilities.transcriptionBackendAvailable);
    writer.key("transcriptionConfigured").bool_value(capabilities.transcriptionConfigured);
    writer.key("audioDevices");
    write_audio_device_lists(writer, capabilities.audioDevices);
    writer.key("issues").begin_array();
    // With no issues the array is written empty, so readers find the key in either case.
    for (const std::string& issue : capabilities.issues) writer.string_value(issue);
    writer.end_array();
    writer.end_object();
}

common::Status json_read(common::JsonReader& reader, AudioDeviceOption& out) {
    return common::read_json_record(reader, DEVICE, out);
}

// The type asked for fixes the shape: the top level must be an array, and a single device object
// on its own is not accepted.
common::Result<std::vector<AudioDeviceOption>> read_audio_device_options(std::string_view text) {
    return common::read_json_document<std::vector<AudioDeviceOption>>(text);
}

}  // namespace quorvel::host

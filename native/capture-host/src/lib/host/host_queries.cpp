/*
 * Gathers what the host reports about itself: whether the chosen model exists on disk, which audio
 * devices there are, and how loud the recording is. collect_host_capabilities joins the model
 * check and the two device lists. Each list opens with a fixed default entry and then takes
 * platform devices whose id is not yet in it, so the first of several equal ids wins. A platform
 * call that fails shortens a list or leaves a name out; it does not fail the query.
 */
#include "lib/host/host_queries.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "quorvel/common/unicode_case.h"
#include "quorvel/common/unicode_text.h"
#include "quorvel/platform/audio_input.h"
#include "quorvel/platform/coreaudio.h"
#include "tap/tap_functions.h"

namespace quorvel::host {

namespace {

bool contains_id(const std::vector<AudioDeviceOption>& list, const std::string& id) {
    return std::any_of(list.begin(), list.end(),
                       [&](const AudioDeviceOption& option) { return option.id == id; });
}

// Goes from the system's default input id to the device and then to its name, and gives nothing if
// one of these steps fails. The name is what list_microphone_inputs compares, since its entries
// use names as ids.
std::optional<std::string> read_default_input_name(const platform::AudioInputHost& input_host) {
    AudioObjectPropertyAddress address{kAudioHardwarePropertyDefaultInputDevice,
                                       kAudioObjectPropertyScopeGlobal,
                                       kAudioObjectPropertyElementMain};
    AudioObjectID device_id = 0;
    // The call reads this as the room available and overwrites it with the size it returned, so it
    // has to be set beforehand.
    UInt32 size = sizeof(device_id);
    if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &size,
                                   &device_id) != 0) {
        return std::nullopt;
    }
    std::optional<platform::InputDevice> device = input_host.device_for_id(device_id);
    if (!device) return std::nullopt;
    common::Result<std::string> name = device->name();
    if (!name.ok()) return std::nullopt;
    return std::move(name).value();
}

}  // namespace

bool model_path_has_status(const std::string& path) {
    // c_str() would end at the NUL, and stat would then report on the shorter path before it.
    if (path.find('\0') != std::string::npos) return false;
    struct stat status {};
    // This tests existence only: a directory passes too, and the model is not opened.
    return ::stat(path.c_str(), &status) == 0;
}

std::vector<AudioDeviceOption> list_microphone_inputs() {
    const platform::AudioInputHost input_host = platform::default_audio_input_host();
    const std::optional<std::string> default_name = read_default_input_name(input_host);

    std::vector<AudioDeviceOption> list;
    // Being first, this entry claims the id "default", so a device with exactly that name is
    // skipped below. It counts as the default only if the system's default input could be named.
    list.push_back({.id = "default",
                    .name = "System Default Microphone",
                    .isDefault = default_name.has_value(),
                    .transport = std::nullopt,
                    .isBluetooth = false});

    common::Result<std::vector<platform::InputDevice>> devices = input_host.input_devices();
    if (!devices.ok()) return list;
    for (const platform::InputDevice& device : devices.value()) {
        common::Result<std::string> name = device.name();
        if (!name.ok()) continue;
        // The name serves as the id, so two microphones with the same name appear as one entry,
        // the first.
        if (contains_id(list, name.value())) continue;
        // Lower case makes the match independent of spelling: "My Bluetooth Mic" is found by
        // "bluetooth". Only the name is looked at, not the actual connection.
        const std::string lowered = common::to_unicode_lower(name.value());
        const bool bluetooth = lowered.find("airpods") != std::string::npos ||
                               lowered.find("bluetooth") != std::string::npos;
        AudioDeviceOption option;
        option.id = name.value();
        option.name = name.value();
        option.isDefault = default_name && *default_name == name.value();
        if (bluetooth) option.transport = "bluetooth";
        option.isBluetooth = bluetooth;
        list.push_back(std::move(option));
    }
    return list;
}

std::vector<AudioDeviceOption> list_system_audio_outputs() {
    std::vector<AudioDeviceOption> list;
    list.push_back({.id = "default",
                    .name = "System Default Output",
                    .isDefault = true,
                    .transport = std::nullopt,
                    .isBluetooth = false});

    char* raw = quorvel_copy_output_devices_json();
    if (raw == nullptr) return list;
    // The text is copied out before the C string is freed on the next line; raw must not be used
    // after that.
    const std::string text = common::decode_utf8_lossy(raw);
    quorvel_free_c_string(raw);

    common::Result<std::vector<AudioDeviceOption>> decoded = read_audio_device_options(text);
    if (!decoded.ok()) return list;
    for (AudioDeviceOption& option : decoded.value()) {
        // The list grows as the loop runs, so this catches ids repeated within the platform's list
        // as well as a clash with "default".
        if (contains_id(list, option.id)) continue;
        list.push_back(std::move(option));
    }
    return list;
}

HostCapabilities collect_host_capabilities(
    const std::optional<CaptureTranscriptionConfiguration>& configuration) {
    HostCapabilities capabilities;
    capabilities.agentVersion = HOST_AGENT_VERSION;
    capabilities.captureAvailable = true;
    capabilities.transcriptionBackendAvailable = true;
    // Exactly one branch runs, so the result has either one model issue or transcriptionConfigured
    // set, never both.
    if (!configuration || configuration->modelPath.empty()) {
        capabilities.issues.push_back(NO_MODEL_SELECTED_ISSUE);
    } else if (!model_path_has_status(configuration->modelPath)) {
        capabilities.issues.push_back(MODEL_MISSING_TEXT);
    } else {
        capabilities.transcriptionConfigured = true;
    }
    capabilities.audioDevices.microphoneInputs = list_microphone_inputs();
    capabilities.audioDevices.systemAudioOutputs = list_system_audio_outputs();
    return capabilities;
}

float read_audio_level(std::optional<ActiveSession>& session) {
    if (!session) return 0.0f;
    uint32_t peak = 0;
    // exchange takes the peak and clears it in one step, so a peak stored between a separate read
    // and reset cannot be lost.
    if (session->microphone.counters) peak = session->microphone.counters->peak.exchange(0);
    const std::unique_ptr<SystemTapContext>& tap = session->system.tapContext;
    if (tap && tap->state.counters) peak = std::max(peak, tap->state.counters->peak.exchange(0));
    // The louder source decides. A peak of 16384 gives about 0.5, while 32768 would give slightly
    // more than 1 and is cut to 1.
    return std::min(static_cast<float>(peak) / AUDIO_LEVEL_FULL_SCALE, 1.0f);
}

}  // namespace quorvel::host

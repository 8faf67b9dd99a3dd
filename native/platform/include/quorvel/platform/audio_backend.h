#pragma once

// What an audio backend provides behind coreaudio.h and audio_input.h, and
// the one process-wide backend those interfaces use.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorvel/common/result.h"
#include "quorvel/platform/audio_input.h"
#include "quorvel/platform/coreaudio.h"

namespace quorvel::platform {

// A tap description as its setters left it.
struct TapDescription {
    bool monoGlobal = false;
    std::string deviceUID;
    long stream = 0;
    bool isPrivate = false;
    bool exclusive = false;
    std::string name;
};

// The platform objects a backend still holds for its callers.
struct AllocatedObjects {
    size_t process_taps = 0;
    size_t aggregate_devices = 0;
    size_t io_procs = 0;
    size_t input_streams = 0;

    bool operator==(const AllocatedObjects&) const = default;
};

// One input stream of a backend: started by play(); its destructor returns
// after the last callback has returned.
class BackendInputStream {
public:
    virtual ~BackendInputStream() = default;
    virtual common::Status play() = 0;
};

class AudioBackend {
public:
    virtual ~AudioBackend() = default;

    // The calls of coreaudio.h, already checked for null pointers.
    virtual OSStatus get_property_data_size(AudioObjectID object,
                                            const AudioObjectPropertyAddress& address,
                                            UInt32& size) = 0;
    virtual OSStatus get_property_data(AudioObjectID object,
                                       const AudioObjectPropertyAddress& address, UInt32& size,
                                       void* data) = 0;
    virtual OSStatus create_process_tap(const TapDescription& description, AudioObjectID& id) = 0;
    virtual OSStatus destroy_process_tap(AudioObjectID id) = 0;
    virtual OSStatus create_aggregate_device(CFDictionaryRef description, AudioObjectID& id) = 0;
    virtual OSStatus destroy_aggregate_device(AudioObjectID id) = 0;
    virtual OSStatus create_io_proc_id(AudioObjectID device, AudioDeviceIOProc proc,
                                       void* client_data, AudioDeviceIOProcID& id) = 0;
    virtual OSStatus device_start(AudioObjectID device, AudioDeviceIOProcID id) = 0;
    virtual OSStatus device_stop(AudioObjectID device, AudioDeviceIOProcID id) = 0;
    virtual OSStatus destroy_io_proc_id(AudioObjectID device, AudioDeviceIOProcID id) = 0;

    // The object runtime's failures that callers must handle.
    virtual bool tap_description_class_available() { return true; }
    virtual bool tap_description_init_succeeds() { return true; }
    virtual bool dictionaries_can_be_made() { return true; }

    // What is still allocated, for backends that can tell (the simulated
    // one); lets tests check that a failed start leaves nothing behind.
    virtual std::optional<AllocatedObjects> allocated_objects() { return std::nullopt; }

    // The audio-input layer.
    virtual common::Result<std::vector<AudioObjectID>> input_device_ids() = 0;
    virtual std::optional<AudioObjectID> default_input_device_id() = 0;
    virtual bool is_input_device(AudioObjectID id) = 0;
    virtual common::Result<std::string> input_device_name(AudioObjectID id) = 0;
    virtual common::Result<InputStreamConfig> default_input_config(AudioObjectID id) = 0;
    virtual common::Result<std::unique_ptr<BackendInputStream>> build_input_stream(
        AudioObjectID id, const InputStreamConfig& config, InputDataCallback on_data,
        InputErrorCallback on_error) = 0;
};

// The process-wide backend, made on first use: the simulated backend of the
// scene file named by QUORVEL_AUDIO_SCENE when that is set, otherwise the
// sound server's backend (make_pulse_backend), which has no devices while no
// server can be reached. A scene that cannot be loaded is reported once
// on standard error and leaves a backend whose every call fails.
std::shared_ptr<AudioBackend> system_backend();

// Puts `backend` in place of the process-wide backend, for programs and tests
// that play several scenes in one process; nullptr makes the next call choose
// again from the environment. Objects made through the previous backend stay
// with it; it ends (stopping its threads) once the last of its holders lets
// go.
void install_system_backend(std::shared_ptr<AudioBackend> backend);

// The simulated backend of a scene file, or why it cannot be loaded.
common::Result<std::shared_ptr<AudioBackend>> load_audio_scene_backend(const std::string& path);

// The sound server's backend: sinks as output devices, taps as record streams
// of their monitors, the sources that are no monitors as input devices. The
// server is reached on first need and again after its connection ends;
// without one every list is empty.
std::shared_ptr<AudioBackend> make_pulse_backend();

// A backend with no devices; with a reason, every call fails with it.
std::shared_ptr<AudioBackend> make_unavailable_backend(
    std::optional<common::Error> reason = std::nullopt);

}  // namespace quorvel::platform

// A backend without devices: what the host sees when no sound server can be
// reached, or (with a reason) when the audio scene could not be loaded.

#include <cstring>

#include "quorvel/platform/audio_backend.h"

namespace quorvel::platform {
namespace {

// Answers in one of two ways, fixed at construction. With a reason, every call returning OSStatus
// gives kAudioHardwareUnspecifiedError and every Result carries the reason; without one, the
// answers are those of a working system that has no devices. Nothing changes after construction,
// so the calls need no lock.
class UnavailableBackend final : public AudioBackend {
public:
    explicit UnavailableBackend(std::optional<common::Error> reason) : reason_(std::move(reason)) {}

    // Writes `size` only on success. The device list takes 0 bytes because it is empty, while a
    // default device still takes one id, although there is none to name.
    OSStatus get_property_data_size(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                    UInt32& size) override {
        if (reason_) return kAudioHardwareUnspecifiedError;
        if (object != kAudioObjectSystemObject) return kAudioHardwareBadObjectError;
        switch (address.mSelector) {
            case kAudioHardwarePropertyDevices:
                size = 0;
                return kAudioHardwareNoError;
            case kAudioHardwarePropertyDefaultOutputDevice:
            case kAudioHardwarePropertyDefaultInputDevice:
                size = sizeof(AudioObjectID);
                return kAudioHardwareNoError;
            default:
                return kAudioHardwareUnknownPropertyError;
        }
    }

    // Takes its checks from get_property_data_size(), so both calls accept and refuse the same
    // objects and selectors.
    OSStatus get_property_data(AudioObjectID object, const AudioObjectPropertyAddress& address,
                               UInt32& size, void* data) override {
        UInt32 needed = 0;
        OSStatus status = get_property_data_size(object, address, needed);
        if (status != kAudioHardwareNoError) return status;
        // `size` comes in as the room at `data` and goes out as the bytes written; on any failure
        // it is left alone.
        if (size < needed) return kAudioHardwareBadPropertySizeError;
        // A zero id is kAudioObjectUnknown, which says that there is no default device. For the
        // device list `needed` is 0 and nothing is written.
        std::memset(data, 0, needed);
        size = needed;
        return kAudioHardwareNoError;
    }

    // Creating fails as a whole, whereas the calls that take an id report a bad object: nothing
    // was ever created here, so no id can be valid.
    OSStatus create_process_tap(const TapDescription&, AudioObjectID&) override { return failed(); }
    OSStatus destroy_process_tap(AudioObjectID) override { return bad_object(); }
    OSStatus create_aggregate_device(CFDictionaryRef, AudioObjectID&) override { return failed(); }
    OSStatus destroy_aggregate_device(AudioObjectID) override { return bad_object(); }
    OSStatus create_io_proc_id(AudioObjectID, AudioDeviceIOProc, void*,
                               AudioDeviceIOProcID&) override {
        return bad_object();
    }
    OSStatus device_start(AudioObjectID, AudioDeviceIOProcID) override { return bad_object(); }
    OSStatus device_stop(AudioObjectID, AudioDeviceIOProcID) override { return bad_object(); }
    OSStatus destroy_io_proc_id(AudioObjectID, AudioDeviceIOProcID) override {
        return bad_object();
    }

    // No devices is a success with an empty list; only a reason turns it into an error.
    common::Result<std::vector<AudioObjectID>> input_device_ids() override {
        if (reason_) return *reason_;
        return std::vector<AudioObjectID>{};
    }
    // This call and is_input_device() have no way to carry an error, so they answer the same with
    // or without a reason.
    std::optional<AudioObjectID> default_input_device_id() override { return std::nullopt; }
    bool is_input_device(AudioObjectID) override { return false; }
    common::Result<std::string> input_device_name(AudioObjectID) override { return no_device(); }
    common::Result<InputStreamConfig> default_input_config(AudioObjectID) override {
        return no_device();
    }
    common::Result<std::unique_ptr<BackendInputStream>> build_input_stream(
        AudioObjectID, const InputStreamConfig&, InputDataCallback, InputErrorCallback) override {
        return no_device();
    }

private:
    OSStatus failed() const {
        return reason_ ? kAudioHardwareUnspecifiedError : kAudioHardwareNotRunningError;
    }
    OSStatus bad_object() const {
        return reason_ ? kAudioHardwareUnspecifiedError : kAudioHardwareBadObjectError;
    }
    // Returns a copy, so the stored reason is still there for the next call. Without one, the
    // error carries the message used for a lost device.
    common::Error no_device() const {
        return reason_ ? *reason_ : common::Error(std::string(DEVICE_LOST_MESSAGE));
    }

    // Empty when there are simply no devices; set when something failed and callers should be told
    // what.
    std::optional<common::Error> reason_;
};

}  // namespace

std::shared_ptr<AudioBackend> make_unavailable_backend(std::optional<common::Error> reason) {
    return std::make_shared<UnavailableBackend>(std::move(reason));
}

}  // namespace quorvel::platform

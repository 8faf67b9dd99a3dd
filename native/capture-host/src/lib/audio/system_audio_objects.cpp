/*
 * Turns the platform's status-code calls for recording system audio into owning handles and
 * errors. A caller goes from tap to format, aggregate device, registered procedure and start,
 * since each creation takes the handle made before it. The registration is the one handle with its
 * own logic here: device id 0 and a null procedure id mean it holds nothing.
 */
#include "lib/audio/system_audio_objects.h"

#include <cstring>
#include <string_view>
#include <utility>

#include "tap/tap_functions.h"

namespace quorvel::host {
namespace {

// For example, "AudioDeviceStart" and -50 give "AudioDeviceStart failed with OSStatus -50". Tests
// compare this text.
common::Error status_error(std::string_view call, OSStatus status) {
    return common::Error(std::string(call) + " failed with OSStatus " + std::to_string(status));
}

}  // namespace

// Empties the source, so that its later reset makes no platform call and the procedure is not
// ended twice.
IoProcRegistration::IoProcRegistration(IoProcRegistration&& other) noexcept
    : device_id_(std::exchange(other.device_id_, 0)),
      proc_id_(std::exchange(other.proc_id_, nullptr)),
      running_(std::exchange(other.running_, false)) {}

IoProcRegistration& IoProcRegistration::operator=(IoProcRegistration&& other) noexcept {
    if (this != &other) {
        // Ends the procedure held so far and drops the statuses; a caller that needs them calls
        // reset() first.
        reset();
        device_id_ = std::exchange(other.device_id_, 0);
        proc_id_ = std::exchange(other.proc_id_, nullptr);
        running_ = std::exchange(other.running_, false);
    }
    return *this;
}

common::Status IoProcRegistration::start() {
    const OSStatus status = AudioDeviceStart(device_id_, proc_id_);
    if (status != 0) return status_error("AudioDeviceStart", status);
    // Set only on success, so after a failed start reset() destroys the procedure without stopping
    // it.
    running_ = true;
    return common::Ok{};
}

// Tries the destroy even when the stop failed, since either one may end the procedure, and returns
// both statuses for the caller to judge.
IoProcEnd IoProcRegistration::reset() {
    IoProcEnd end;
    if (running_ && device_id_ != 0 && proc_id_ != nullptr) {
        end.stopStatus = AudioDeviceStop(device_id_, proc_id_);
    }
    running_ = false;
    if (device_id_ != 0 && proc_id_ != nullptr) {
        end.destroyStatus = AudioDeviceDestroyIOProcID(device_id_, proc_id_);
    }
    // Cleared even after failures: a second reset does nothing, and the returned statuses are the
    // only record.
    device_id_ = 0;
    proc_id_ = nullptr;
    return end;
}

common::Result<ProcessTap> create_process_tap(const std::optional<std::string>& device_uid) {
    AudioObjectID tap_id = 0;
    const OSStatus status =
        quorvel_create_process_tap_for_device(device_uid ? device_uid->c_str() : nullptr, &tap_id);
    if (status != 0) return status_error("AudioHardwareCreateProcessTap", status);
    return ProcessTap(tap_id);
}

common::Result<AudioStreamBasicDescription> read_tap_format(const ProcessTap& tap) {
    AudioStreamBasicDescription format;
    std::memset(&format, 0, sizeof(format));
    const OSStatus status = quorvel_read_tap_format(tap.get(), &format);
    if (status != 0) {
        return status_error("AudioObjectGetPropertyData(kAudioTapPropertyFormat)", status);
    }
    return format;
}

common::Result<AggregateDevice> create_aggregate_device(const ProcessTap& tap) {
    AudioObjectID device_id = 0;
    const OSStatus status = quorvel_create_aggregate_device(tap.get(), &device_id);
    if (status != 0) return status_error("AudioHardwareCreateAggregateDevice", status);
    return AggregateDevice(device_id);
}

// Registers without starting. The result keeps just the device's id, so it must be reset before
// the device is destroyed.
common::Result<IoProcRegistration> register_io_proc(const AggregateDevice& device,
                                                    AudioDeviceIOProc procedure,
                                                    void* client_data) {
    AudioDeviceIOProcID proc_id = nullptr;
    const OSStatus status =
        AudioDeviceCreateIOProcID(device.get(), procedure, client_data, &proc_id);
    if (status != 0) return status_error("AudioDeviceCreateIOProcID", status);
    return IoProcRegistration(device.get(), proc_id);
}

}  // namespace quorvel::host

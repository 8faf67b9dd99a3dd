#pragma once

#include <optional>
#include <string>
#include <utility>

#include "quorvel/common/result.h"
#include "quorvel/platform/coreaudio.h"
#include "tap/tap_functions.h"

namespace quorvel::host {

// The platform objects of the system-audio recorder, one owner each. Each
// destroys its object at the end of its scope, so a recorder whose start
// fails half-way undoes the steps already made in reverse order.

// Owns one tap or aggregate device, destroyed with `Destroy`.
template <OSStatus (*Destroy)(AudioObjectID)>
class OwnedAudioObject {
public:
    OwnedAudioObject() = default;
    explicit OwnedAudioObject(AudioObjectID id) : id_(id) {}
    OwnedAudioObject(OwnedAudioObject&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
    OwnedAudioObject& operator=(OwnedAudioObject&& other) noexcept {
        if (this != &other) {
            reset();
            id_ = std::exchange(other.id_, 0);
        }
        return *this;
    }
    OwnedAudioObject(const OwnedAudioObject&) = delete;
    OwnedAudioObject& operator=(const OwnedAudioObject&) = delete;
    ~OwnedAudioObject() { reset(); }

    AudioObjectID get() const { return id_; }
    // Destroys the object now; nothing (and 0) for an empty owner. The
    // owner is empty afterwards whatever the platform answered.
    OSStatus reset() {
        if (id_ == 0) return 0;
        return Destroy(std::exchange(id_, 0));
    }

private:
    AudioObjectID id_ = 0;
};

using ProcessTap = OwnedAudioObject<quorvel_destroy_process_tap>;
using AggregateDevice = OwnedAudioObject<quorvel_destroy_aggregate_device>;

// The statuses of ending an I/O procedure: AudioDeviceStop (0 when it was
// not running) and AudioDeviceDestroyIOProcID (0 when there was none).
struct IoProcEnd {
    OSStatus stopStatus = 0;
    OSStatus destroyStatus = 0;

    // A procedure that was stopped, or destroyed after a failed stop, no
    // longer runs; only when both calls failed may it still be called.
    bool ended() const { return stopStatus == 0 || destroyStatus == 0; }
};

// An I/O procedure registered on a device, and whether it was started. The
// device must outlive it, and so must the procedure's client data, which is
// not owned here.
class IoProcRegistration {
public:
    IoProcRegistration() = default;
    IoProcRegistration(AudioObjectID device_id, AudioDeviceIOProcID proc_id)
        : device_id_(device_id), proc_id_(proc_id) {}
    ~IoProcRegistration() { reset(); }
    IoProcRegistration(const IoProcRegistration&) = delete;
    IoProcRegistration& operator=(const IoProcRegistration&) = delete;
    IoProcRegistration(IoProcRegistration&& other) noexcept;
    IoProcRegistration& operator=(IoProcRegistration&& other) noexcept;

    // AudioDeviceStart; on success the procedure counts as running.
    common::Status start();
    // Stops the procedure if it runs, then destroys it; afterwards the
    // registration is empty whatever the platform answered.
    IoProcEnd reset();

private:
    AudioObjectID device_id_ = 0;
    AudioDeviceIOProcID proc_id_ = nullptr;
    bool running_ = false;
};

// A tap of the output device with that UID, or of the whole system output.
common::Result<ProcessTap> create_process_tap(const std::optional<std::string>& device_uid);
common::Result<AudioStreamBasicDescription> read_tap_format(const ProcessTap& tap);
// A private aggregate device whose input is the tap.
common::Result<AggregateDevice> create_aggregate_device(const ProcessTap& tap);
// Registers `procedure` on the device with `client_data`, not yet started.
common::Result<IoProcRegistration> register_io_proc(const AggregateDevice& device,
                                                    AudioDeviceIOProc procedure, void* client_data);

}  // namespace quorvel::host

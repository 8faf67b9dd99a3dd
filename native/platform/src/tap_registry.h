#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "quorvel/common/uuid.h"
#include "quorvel/platform/audio_backend.h"
#include "quorvel/platform/coreaudio.h"

namespace quorvel::platform {

// What an aggregate device's description gives: its name and UID (empty when
// left out) and the UID of its first sub-tap, whose stream is its input.
struct AggregateDescription {
    std::string name;
    std::string uid;
    std::optional<std::string> first_tap_uid;
};

AggregateDescription read_aggregate_description(CFDictionaryRef description);

// The properties a tap and an aggregate device answer, from what they hold.
OSStatus read_tap_property(AudioObjectPropertySelector selector,
                           const AudioStreamBasicDescription& format, const std::string& uid,
                           const std::string& name, UInt32& size, void* data);

OSStatus read_aggregate_property(const AudioObjectPropertyAddress& address, const std::string& uid,
                                 const std::string& name, UInt32& size, void* data);

// The taps, aggregate devices and I/O procedures a backend holds for its
// callers, and the count of its live input streams: what a backend keeps the
// same whatever its samples come from. `Stream` is what a tap hears, copied
// into each aggregate device over it (it carries the tap's `format`); `Proc`
// is an I/O procedure with `stop()` and `on_own_thread()`. Procedures are
// stopped outside the lock, so that a procedure calling back into the
// registry never waits for a thread that waits for it.
template <typename Stream, typename Proc>
class TapRegistry {
public:
    using FreshId = std::function<AudioObjectID()>;

    // `fresh_id` gives the ids of taps and aggregate devices; it is called
    // with the registry's lock held.
    explicit TapRegistry(FreshId fresh_id) : fresh_id_(std::move(fresh_id)) {}

    // Stops every procedure before the tables go.
    ~TapRegistry() {
        std::map<AudioObjectID, Aggregate> aggregates;
        {
            std::lock_guard lock(mutex_);
            aggregates.swap(aggregates_);
        }
        aggregates.clear();
    }

    TapRegistry(const TapRegistry&) = delete;
    TapRegistry& operator=(const TapRegistry&) = delete;

    AudioObjectID add_tap(std::string name, Stream stream) {
        Tap tap{common::new_uuid_v4(), std::move(name), std::move(stream)};
        std::lock_guard lock(mutex_);
        AudioObjectID id = fresh_id_();
        taps_.emplace(id, std::move(tap));
        return id;
    }

    OSStatus remove_tap(AudioObjectID id) {
        std::lock_guard lock(mutex_);
        return taps_.erase(id) == 1 ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
    }

    bool has_tap(AudioObjectID id) const {
        std::lock_guard lock(mutex_);
        return taps_.count(id) == 1;
    }

    OSStatus add_aggregate(CFDictionaryRef description, AudioObjectID& id) {
        AggregateDescription read = read_aggregate_description(description);
        if (!read.first_tap_uid) return kAudioHardwareIllegalOperationError;
        std::lock_guard lock(mutex_);
        auto tap = std::find_if(taps_.begin(), taps_.end(), [&](const auto& entry) {
            return entry.second.uid == *read.first_tap_uid;
        });
        if (tap == taps_.end()) return kAudioHardwareIllegalOperationError;
        Aggregate aggregate{std::move(read.name), std::move(read.uid), tap->second.stream, {}};
        id = fresh_id_();
        aggregates_.emplace(id, std::move(aggregate));
        return kAudioHardwareNoError;
    }

    OSStatus remove_aggregate(AudioObjectID id) {
        Procs procs;
        {
            std::lock_guard lock(mutex_);
            auto found = aggregates_.find(id);
            if (found == aggregates_.end()) return kAudioHardwareBadObjectError;
            for (auto& [proc_id, proc] : found->second.procs) {
                if (proc->on_own_thread()) return kAudioHardwareIllegalOperationError;
            }
            procs.swap(found->second.procs);
            aggregates_.erase(found);
        }
        procs.clear();  // ends them outside the lock
        return kAudioHardwareNoError;
    }

    // Registers the procedure `make(stream)` gives for the device's stream;
    // its address is its id.
    template <typename Make>
    OSStatus add_io_proc(AudioObjectID device, Make make, AudioDeviceIOProcID& id) {
        std::lock_guard lock(mutex_);
        auto found = aggregates_.find(device);
        if (found == aggregates_.end()) return kAudioHardwareBadDeviceError;
        std::shared_ptr<Proc> record = make(found->second.stream);
        id = reinterpret_cast<AudioDeviceIOProcID>(record.get());
        found->second.procs.emplace(id, std::move(record));
        return kAudioHardwareNoError;
    }

    // A null `id` names the device without a procedure: `proc` stays empty.
    OSStatus find_io_proc(AudioObjectID device, AudioDeviceIOProcID id,
                          std::shared_ptr<Proc>& proc) const {
        std::lock_guard lock(mutex_);
        auto found = aggregates_.find(device);
        if (found == aggregates_.end()) return kAudioHardwareBadDeviceError;
        if (id == nullptr) return kAudioHardwareNoError;
        auto entry = found->second.procs.find(id);
        if (entry == found->second.procs.end()) return kAudioHardwareBadObjectError;
        proc = entry->second;
        return kAudioHardwareNoError;
    }

    OSStatus stop_io_proc(AudioObjectID device, AudioDeviceIOProcID id) {
        std::shared_ptr<Proc> proc;
        OSStatus status = find_io_proc(device, id, proc);
        if (status != kAudioHardwareNoError || !proc) return status;
        return proc->stop();
    }

    OSStatus remove_io_proc(AudioObjectID device, AudioDeviceIOProcID id) {
        std::shared_ptr<Proc> proc;
        {
            std::lock_guard lock(mutex_);
            auto found = aggregates_.find(device);
            if (found == aggregates_.end()) return kAudioHardwareBadDeviceError;
            auto entry = found->second.procs.find(id);
            if (entry == found->second.procs.end()) return kAudioHardwareBadObjectError;
            // Its own thread cannot wait for itself.
            if (entry->second->on_own_thread()) return kAudioHardwareIllegalOperationError;
            proc = std::move(entry->second);
            found->second.procs.erase(entry);
        }
        proc->stop();
        return kAudioHardwareNoError;
    }

    // A property of a tap or an aggregate device; any other object is none.
    OSStatus read_property(AudioObjectID object, const AudioObjectPropertyAddress& address,
                           UInt32& size, void* data) const {
        std::lock_guard lock(mutex_);
        if (auto tap = taps_.find(object); tap != taps_.end()) {
            return read_tap_property(address.mSelector, tap->second.stream.format, tap->second.uid,
                                     tap->second.name, size, data);
        }
        if (auto device = aggregates_.find(object); device != aggregates_.end()) {
            return read_aggregate_property(address, device->second.uid, device->second.name, size,
                                           data);
        }
        return kAudioHardwareBadObjectError;
    }

    AllocatedObjects allocated_objects() const {
        std::lock_guard lock(mutex_);
        AllocatedObjects objects;
        objects.process_taps = taps_.size();
        objects.aggregate_devices = aggregates_.size();
        for (const auto& [id, aggregate] : aggregates_) objects.io_procs += aggregate.procs.size();
        objects.input_streams = live_input_streams_->load();
        return objects;
    }

    // Shared with the input streams, which count themselves while they live
    // and may outlive the backend's tables.
    const std::shared_ptr<std::atomic<size_t>>& live_input_streams() const {
        return live_input_streams_;
    }

private:
    using Procs = std::map<AudioDeviceIOProcID, std::shared_ptr<Proc>>;

    struct Tap {
        std::string uid;
        std::string name;
        Stream stream;
    };

    struct Aggregate {
        std::string name;
        std::string uid;
        Stream stream;
        Procs procs;
    };

    const std::shared_ptr<std::atomic<size_t>> live_input_streams_ =
        std::make_shared<std::atomic<size_t>>(0);
    mutable std::mutex mutex_;
    FreshId fresh_id_;
    std::map<AudioObjectID, Tap> taps_;
    std::map<AudioObjectID, Aggregate> aggregates_;
};

}  // namespace quorvel::platform

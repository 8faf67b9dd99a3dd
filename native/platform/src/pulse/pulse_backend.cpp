#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <vector>

#include "platform_object.h"
#include "property_data.h"
#include "pulse_connection.h"
#include "pulse_devices.h"
#include "pulse_input_stream.h"
#include "pulse_io_proc.h"
#include "pulse_object_ids.h"
#include "quorvel/common/uuid.h"

namespace quorvel::platform {
namespace {

using Kind = PulseObjectIds::Kind;

// After a failed attempt, the server is not tried again for this long, so a
// burst of calls (one capabilities query reads many properties) waits for at
// most one attempt, even at a server that never answers.
constexpr std::chrono::milliseconds RETRY_INTERVAL{2000};
constexpr const char* CLIENT_NAME = "Quorvel capture host";

struct Tap {
    std::string uid;
    std::string name;
    PulseTapStream stream;
};

struct Aggregate {
    std::string name;
    std::string uid;
    PulseTapStream stream;
    std::map<AudioDeviceIOProcID, std::shared_ptr<PulseIoProc>> procs;
};

AudioStreamBasicDescription float_format(uint32_t rate, uint32_t channels) {
    AudioStreamBasicDescription format{};
    format.mSampleRate = rate;
    format.mFormatID = kAudioFormatLinearPCM;
    format.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
    format.mBytesPerPacket = 4 * channels;
    format.mFramesPerPacket = 1;
    format.mBytesPerFrame = 4 * channels;
    format.mChannelsPerFrame = channels;
    format.mBitsPerChannel = 32;
    return format;
}

// A 16-bit source is recorded as it is; every other layout (s32le, s24le,
// u8, alaw, big-endian float, ...) is converted by the server to float, which
// holds all of them, so that every microphone can be recorded.
SampleFormat layer_format(PulseSampleFormat format) {
    return format == PulseSampleFormat::S16LE ? SampleFormat::I16 : SampleFormat::F32;
}

std::optional<PulseSampleFormat> server_format(SampleFormat format) {
    switch (format) {
        case SampleFormat::I16:
            return PulseSampleFormat::S16LE;
        case SampleFormat::F32:
            return PulseSampleFormat::Float32LE;
        default:
            return std::nullopt;
    }
}

common::Error device_lost() { return common::Error(std::string(DEVICE_LOST_MESSAGE)); }

class PulseBackend final : public AudioBackend {
public:
    ~PulseBackend() override {
        // Stop every procedure before the tables go.
        std::map<AudioObjectID, Aggregate> aggregates;
        {
            std::lock_guard lock(mutex_);
            aggregates.swap(aggregates_);
        }
        aggregates.clear();
    }

    OSStatus get_property_data_size(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                    UInt32& size) override {
        return property_size_by_reading(address.mSelector, size,
                                        [&](UInt32& read_size, void* data) {
                                            return read_property(object, address, read_size, data);
                                        });
    }

    OSStatus get_property_data(AudioObjectID object, const AudioObjectPropertyAddress& address,
                               UInt32& size, void* data) override {
        return read_property(object, address, size, data);
    }

    OSStatus create_process_tap(const TapDescription& description, AudioObjectID& id) override {
        auto devices = snapshot();
        if (!devices.ok()) return kAudioHardwareNotRunningError;
        const std::string sink_name =
            description.monoGlobal ? devices.value().default_sink : description.deviceUID;
        const PulseSink* sink = devices.value().sink_named(sink_name);
        if (sink == nullptr) return kAudioHardwareBadDeviceError;
        Tap tap;
        tap.uid = common::new_uuid_v4();
        tap.name = description.name;
        const uint32_t channels = description.monoGlobal ? 1 : sink->channels;
        tap.stream.sink_name = sink->name;
        tap.stream.spec = PulseRecordSpec{sink->monitor_source, PulseSampleFormat::Float32LE,
                                          sink->sample_rate, channels};
        tap.stream.format = float_format(sink->sample_rate, channels);
        std::lock_guard lock(mutex_);
        id = ids_.fresh();
        taps_.emplace(id, std::move(tap));
        return kAudioHardwareNoError;
    }

    OSStatus destroy_process_tap(AudioObjectID id) override {
        std::lock_guard lock(mutex_);
        return taps_.erase(id) == 1 ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
    }

    OSStatus create_aggregate_device(CFDictionaryRef description, AudioObjectID& id) override {
        Aggregate aggregate;
        aggregate.name = platform_string_value(platform_dictionary_value(description, "name"))
                             .value_or(std::string());
        aggregate.uid = platform_string_value(platform_dictionary_value(description, "uid"))
                            .value_or(std::string());
        // The device's input is its first sub-tap.
        CFTypeRef taps = platform_dictionary_value(description, "taps");
        CFTypeRef first = CFArrayGetCount(taps) > 0
                              ? static_cast<CFTypeRef>(CFArrayGetValueAtIndex(taps, 0))
                              : nullptr;
        auto tap_uid = platform_string_value(platform_dictionary_value(first, "uid"));
        if (!tap_uid) return kAudioHardwareIllegalOperationError;

        std::lock_guard lock(mutex_);
        auto tap = std::find_if(taps_.begin(), taps_.end(),
                                [&](const auto& entry) { return entry.second.uid == *tap_uid; });
        if (tap == taps_.end()) return kAudioHardwareIllegalOperationError;
        aggregate.stream = tap->second.stream;
        id = ids_.fresh();
        aggregates_.emplace(id, std::move(aggregate));
        return kAudioHardwareNoError;
    }

    OSStatus destroy_aggregate_device(AudioObjectID id) override {
        std::map<AudioDeviceIOProcID, std::shared_ptr<PulseIoProc>> procs;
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
        procs.clear();  // stops their streams, outside the lock
        return kAudioHardwareNoError;
    }

    OSStatus create_io_proc_id(AudioObjectID device, AudioDeviceIOProc proc, void* client_data,
                               AudioDeviceIOProcID& id) override {
        std::lock_guard lock(mutex_);
        auto found = aggregates_.find(device);
        if (found == aggregates_.end()) return kAudioHardwareBadDeviceError;
        auto record =
            std::make_shared<PulseIoProc>(device, proc, client_data, found->second.stream);
        id = reinterpret_cast<AudioDeviceIOProcID>(record.get());
        found->second.procs.emplace(id, std::move(record));
        return kAudioHardwareNoError;
    }

    OSStatus device_start(AudioObjectID device, AudioDeviceIOProcID id) override {
        std::shared_ptr<PulseIoProc> proc;
        OSStatus status = find_proc(device, id, proc);
        if (status != kAudioHardwareNoError || !proc) return status;
        if (proc->on_own_thread()) return kAudioHardwareIllegalOperationError;
        auto connected = connection();
        if (!connected.ok()) return kAudioHardwareNotRunningError;
        return proc->start(std::move(connected).value());
    }

    OSStatus device_stop(AudioObjectID device, AudioDeviceIOProcID id) override {
        std::shared_ptr<PulseIoProc> proc;
        OSStatus status = find_proc(device, id, proc);
        if (status != kAudioHardwareNoError || !proc) return status;
        return proc->stop();
    }

    OSStatus destroy_io_proc_id(AudioObjectID device, AudioDeviceIOProcID id) override {
        std::shared_ptr<PulseIoProc> proc;
        {
            std::lock_guard lock(mutex_);
            auto found = aggregates_.find(device);
            if (found == aggregates_.end()) return kAudioHardwareBadDeviceError;
            auto entry = found->second.procs.find(id);
            if (entry == found->second.procs.end()) return kAudioHardwareBadObjectError;
            if (entry->second->on_own_thread()) return kAudioHardwareIllegalOperationError;
            proc = std::move(entry->second);
            found->second.procs.erase(entry);
        }
        proc->stop();
        return kAudioHardwareNoError;
    }

    std::optional<AllocatedObjects> allocated_objects() override {
        std::lock_guard lock(mutex_);
        AllocatedObjects objects;
        objects.process_taps = taps_.size();
        objects.aggregate_devices = aggregates_.size();
        for (const auto& [id, aggregate] : aggregates_) objects.io_procs += aggregate.procs.size();
        objects.input_streams = live_input_streams_->load();
        return objects;
    }

    common::Result<std::vector<AudioObjectID>> input_device_ids() override {
        auto connected = connection();
        // No server: no devices, as on a machine without any.
        if (!connected.ok()) return std::vector<AudioObjectID>{};
        QUORVEL_ASSIGN_OR_RETURN(PulseDeviceSnapshot devices,
                                 read_pulse_devices(*connected.value()));
        std::vector<AudioObjectID> ids;
        for (const auto& source : devices.sources)
            ids.push_back(ids_.id_for(Kind::Source, source.name));
        return ids;
    }

    std::optional<AudioObjectID> default_input_device_id() override {
        auto devices = snapshot();
        if (!devices.ok() || devices.value().default_source.empty()) return std::nullopt;
        return ids_.id_for(Kind::Source, devices.value().default_source);
    }

    bool is_input_device(AudioObjectID id) override { return live_source(id).ok(); }

    common::Result<std::string> input_device_name(AudioObjectID id) override {
        QUORVEL_ASSIGN_OR_RETURN(PulseSource source, live_source(id));
        return source.description;
    }

    common::Result<InputStreamConfig> default_input_config(AudioObjectID id) override {
        QUORVEL_ASSIGN_OR_RETURN(PulseSource source, live_source(id));
        return InputStreamConfig{layer_format(source.sample_format), source.sample_rate,
                                 static_cast<uint16_t>(source.channels)};
    }

    common::Result<std::unique_ptr<BackendInputStream>> build_input_stream(
        AudioObjectID id, const InputStreamConfig& config, InputDataCallback on_data,
        InputErrorCallback on_error) override {
        QUORVEL_ASSIGN_OR_RETURN(PulseSource source, live_source(id));
        auto format = server_format(config.sampleFormat);
        if (!format) {
            return common::Error("The sample format " +
                                 std::string(sample_format_name(config.sampleFormat)) +
                                 " is not supported by the device.");
        }
        if (config.sampleRate == 0 || config.channels == 0) {
            return common::Error(
                "The requested stream configuration is not supported by the device.");
        }
        QUORVEL_ASSIGN_OR_RETURN(std::shared_ptr<PulseConnection> connected, connection());
        PulseRecordSpec spec{source.name, *format, config.sampleRate, config.channels};
        return std::unique_ptr<BackendInputStream>(std::make_unique<PulseInputStream>(
            std::move(connected), std::move(spec), config, std::move(on_data), std::move(on_error),
            live_input_streams_));
    }

private:
    // The current connection, made when there is none or the last one ended.
    common::Result<std::shared_ptr<PulseConnection>> connection() {
        std::lock_guard lock(connection_mutex_);
        if (connection_) {
            if (connection_->on_loop_thread()) {
                return common::Error("The sound server cannot be asked from its own callbacks.");
            }
            PulseConnection::Lock loop_lock(*connection_);
            if (connection_->is_ready()) return connection_;
        }
        const auto now = std::chrono::steady_clock::now();
        if (last_failure_ && now - *last_failure_ < RETRY_INTERVAL) return *last_error_;
        // An ended connection lives on in the streams that still hold it.
        connection_.reset();
        auto made = PulseConnection::connect(CLIENT_NAME);
        if (!made.ok()) {
            last_failure_ = now;
            last_error_ = made.error();
            return std::move(made).error();
        }
        last_failure_.reset();
        connection_ = std::shared_ptr<PulseConnection>(std::move(made).value());
        return connection_;
    }

    common::Result<PulseDeviceSnapshot> snapshot() {
        QUORVEL_ASSIGN_OR_RETURN(std::shared_ptr<PulseConnection> connected, connection());
        return read_pulse_devices(*connected);
    }

    common::Result<PulseSource> live_source(AudioObjectID id) {
        auto device = ids_.device_of(id);
        if (!device || device->first != Kind::Source) return device_lost();
        QUORVEL_ASSIGN_OR_RETURN(PulseDeviceSnapshot devices, snapshot());
        const PulseSource* source = devices.source_named(device->second);
        if (source == nullptr) return device_lost();
        return *source;
    }

    OSStatus find_proc(AudioObjectID device, AudioDeviceIOProcID id,
                       std::shared_ptr<PulseIoProc>& proc) {
        std::lock_guard lock(mutex_);
        auto found = aggregates_.find(device);
        if (found == aggregates_.end()) return kAudioHardwareBadDeviceError;
        if (id == nullptr) return kAudioHardwareNoError;  // the device without a procedure
        auto entry = found->second.procs.find(id);
        if (entry == found->second.procs.end()) return kAudioHardwareBadObjectError;
        proc = entry->second;
        return kAudioHardwareNoError;
    }

    OSStatus read_system_property(const AudioObjectPropertyAddress& address, UInt32& size,
                                  void* data) {
        // Without a server the lists are empty and there are no defaults.
        auto devices = snapshot();
        PulseDeviceSnapshot empty;
        const PulseDeviceSnapshot& current = devices.ok() ? devices.value() : empty;
        switch (address.mSelector) {
            case kAudioHardwarePropertyDevices: {
                std::vector<AudioObjectID> ids;
                for (const auto& sink : current.sinks)
                    ids.push_back(ids_.id_for(Kind::Sink, sink.name));
                for (const auto& source : current.sources) {
                    ids.push_back(ids_.id_for(Kind::Source, source.name));
                }
                return put_id_list(size, data, ids.data(), ids.size());
            }
            case kAudioHardwarePropertyDefaultOutputDevice: {
                AudioObjectID id = current.default_sink.empty()
                                       ? AudioObjectID{kAudioObjectUnknown}
                                       : ids_.id_for(Kind::Sink, current.default_sink);
                return put_property(size, data, id);
            }
            case kAudioHardwarePropertyDefaultInputDevice: {
                AudioObjectID id = current.default_source.empty()
                                       ? AudioObjectID{kAudioObjectUnknown}
                                       : ids_.id_for(Kind::Source, current.default_source);
                return put_property(size, data, id);
            }
            default:
                return kAudioHardwareUnknownPropertyError;
        }
    }

    OSStatus read_device_property(Kind kind, const std::string& name,
                                  const AudioObjectPropertyAddress& address, UInt32& size,
                                  void* data) {
        auto devices = snapshot();
        if (!devices.ok()) return kAudioHardwareBadObjectError;
        const bool output_scope = address.mScope == kAudioObjectPropertyScopeOutput;
        const bool input_scope = address.mScope == kAudioObjectPropertyScopeInput;
        if (kind == Kind::Sink) {
            const PulseSink* sink = devices.value().sink_named(name);
            if (sink == nullptr) return kAudioHardwareBadObjectError;
            switch (address.mSelector) {
                case kAudioDevicePropertyDeviceUID:
                    return put_string_property(size, data, sink->name);
                case kAudioObjectPropertyName:
                    return put_string_property(size, data, sink->description);
                case kAudioDevicePropertyTransportType:
                    return put_property(size, data, sink->transport);
                case kAudioDevicePropertyStreams:
                    return put_stream_list(size, data, input_scope ? 0 : 1);
                default:
                    return kAudioHardwareUnknownPropertyError;
            }
        }
        const PulseSource* source = devices.value().source_named(name);
        if (source == nullptr) return kAudioHardwareBadObjectError;
        switch (address.mSelector) {
            case kAudioDevicePropertyDeviceUID:
                return put_string_property(size, data, source->name);
            case kAudioObjectPropertyName:
                return put_string_property(size, data, source->description);
            case kAudioDevicePropertyStreams:
                return put_stream_list(size, data, output_scope ? 0 : 1);
            default:
                return kAudioHardwareUnknownPropertyError;
        }
    }

    OSStatus read_property(AudioObjectID object, const AudioObjectPropertyAddress& address,
                           UInt32& size, void* data) {
        if (object == kAudioObjectSystemObject) return read_system_property(address, size, data);
        if (auto device = ids_.device_of(object)) {
            return read_device_property(device->first, device->second, address, size, data);
        }
        const AudioObjectPropertySelector selector = address.mSelector;
        const bool output_scope = address.mScope == kAudioObjectPropertyScopeOutput;
        std::lock_guard lock(mutex_);
        if (auto tap = taps_.find(object); tap != taps_.end()) {
            switch (selector) {
                case kAudioTapPropertyFormat:
                    return put_property(size, data, tap->second.stream.format);
                case kAudioTapPropertyUID:
                    return put_string_property(size, data, tap->second.uid);
                case kAudioObjectPropertyName:
                    return put_string_property(size, data, tap->second.name);
                default:
                    return kAudioHardwareUnknownPropertyError;
            }
        }
        if (auto device = aggregates_.find(object); device != aggregates_.end()) {
            switch (selector) {
                case kAudioDevicePropertyDeviceUID:
                    return put_string_property(size, data, device->second.uid);
                case kAudioObjectPropertyName:
                    return put_string_property(size, data, device->second.name);
                case kAudioDevicePropertyStreams:
                    return put_stream_list(size, data, output_scope ? 0 : 1);
                default:
                    return kAudioHardwareUnknownPropertyError;
            }
        }
        return kAudioHardwareBadObjectError;
    }

    PulseObjectIds ids_;
    // Shared with the streams, which may outlive the backend's tables.
    std::shared_ptr<std::atomic<size_t>> live_input_streams_ =
        std::make_shared<std::atomic<size_t>>(0);

    std::mutex connection_mutex_;
    std::shared_ptr<PulseConnection> connection_;
    std::optional<std::chrono::steady_clock::time_point> last_failure_;
    std::optional<common::Error> last_error_;

    std::mutex mutex_;
    std::map<AudioObjectID, Tap> taps_;
    std::map<AudioObjectID, Aggregate> aggregates_;
};

}  // namespace

std::shared_ptr<AudioBackend> make_pulse_backend() { return std::make_shared<PulseBackend>(); }

}  // namespace quorvel::platform

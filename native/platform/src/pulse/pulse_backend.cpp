/*
 * Presents the sinks and sources of a PulseAudio-style sound server as numbered audio devices, and
 * taps a sink by recording its monitor source. Device questions go through connection(), which
 * reuses or makes the one shared connection, and then read the device lists afresh; `ids_`
 * translates between server names and ids. Taps, aggregates and I/O procedures are kept in
 * `registry_`, which draws its ids from `ids_` too. A tap's procedure reaches the server in
 * device_start(), while microphones go through live_source() and build_input_stream().
 */
#include <chrono>
#include <mutex>
#include <vector>

#include "property_data.h"
#include "pulse_connection.h"
#include "pulse_devices.h"
#include "pulse_host_line.h"
#include "pulse_input_stream.h"
#include "pulse_io_proc.h"
#include "pulse_object_ids.h"
#include "tap_registry.h"

namespace quorvel::platform {
namespace {

using Kind = PulseObjectIds::Kind;

// After a failed attempt, the server is not tried again for this long, so a
// burst of calls (one capabilities query reads many properties) waits for at
// most one attempt, even at a server that never answers.
constexpr std::chrono::milliseconds RETRY_INTERVAL{2000};
constexpr const char* CLIENT_NAME = "Quorvel capture host";

// Describes interleaved 32-bit float. A packet is one frame, so both sizes are 4 bytes times the
// channels: 8 for stereo.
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

// Accepts the two formats that layer_format() can give, so a configuration from
// default_input_config() passes; others give nullopt.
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
    // The size is found by really reading the property, so it costs the same server queries as the
    // read that usually follows, and the device lists may change between the two.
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

    // Works out what is to be recorded and stores it under a new id; no recording is opened here.
    // The sink has to exist at this moment, for its rate, channels and monitor source are copied
    // into the stream.
    OSStatus create_process_tap(const TapDescription& description, AudioObjectID& id) override {
        auto devices = snapshot();
        if (!devices.ok()) return kAudioHardwareNotRunningError;
        // For a mono global tap the default sink is looked up now, and its name goes into the
        // stream like that of a named sink.
        const std::string sink_name =
            description.monoGlobal ? devices.value().default_sink : description.deviceUID;
        const PulseSink* sink = devices.value().sink_named(sink_name);
        if (sink == nullptr) {
            report_missing_sink(sink_name, description.monoGlobal, devices.value());
            return kAudioHardwareBadDeviceError;
        }
        // A mono global tap asks the server for a single channel, whatever the sink has; a device
        // tap keeps the sink's own channels.
        const uint32_t channels = description.monoGlobal ? 1 : sink->channels;
        PulseTapStream stream;
        stream.sink_name = sink->name;
        // A sink takes sound in and cannot be recorded itself; its monitor source carries what is
        // played on it. The Float32LE here must agree with float_format() below, which is what
        // describes the samples to the client.
        stream.spec = PulseRecordSpec{sink->monitor_source, PulseSampleFormat::Float32LE,
                                      sink->sample_rate, channels};
        stream.format = float_format(sink->sample_rate, channels);
        id = registry_.add_tap(description.name, std::move(stream));
        return kAudioHardwareNoError;
    }

    OSStatus destroy_process_tap(AudioObjectID id) override { return registry_.remove_tap(id); }

    OSStatus create_aggregate_device(CFDictionaryRef description, AudioObjectID& id) override {
        return registry_.add_aggregate(description, id);
    }

    OSStatus destroy_aggregate_device(AudioObjectID id) override {
        return registry_.remove_aggregate(id);
    }

    OSStatus create_io_proc_id(AudioObjectID device, AudioDeviceIOProc proc, void* client_data,
                               AudioDeviceIOProcID& id) override {
        // The registry supplies the tap's stream and this lambda builds the procedure from it. It
        // captures by reference, so it must not be kept beyond this call.
        return registry_.add_io_proc(
            device,
            [&](const PulseTapStream& stream) {
                return std::make_shared<PulseIoProc>(device, proc, client_data, stream);
            },
            id);
    }

    OSStatus device_start(AudioObjectID device, AudioDeviceIOProcID id) override {
        std::shared_ptr<PulseIoProc> proc;
        OSStatus status = registry_.find_io_proc(device, id, proc);
        // If the lookup succeeds but gives no procedure, its success status is returned and
        // nothing is started.
        if (status != kAudioHardwareNoError || !proc) return status;
        // Refused before the server is asked: a procedure may not start itself from inside its own
        // callback.
        if (proc->on_own_thread()) return kAudioHardwareIllegalOperationError;
        auto connected = connection();
        if (!connected.ok()) return kAudioHardwareNotRunningError;
        // The procedure gets a share of the connection, so it does not depend on `connection_`
        // still pointing to the same one later.
        return proc->start(std::move(connected).value());
    }

    OSStatus device_stop(AudioObjectID device, AudioDeviceIOProcID id) override {
        return registry_.stop_io_proc(device, id);
    }

    OSStatus destroy_io_proc_id(AudioObjectID device, AudioDeviceIOProcID id) override {
        return registry_.remove_io_proc(device, id);
    }

    std::optional<AllocatedObjects> allocated_objects() override {
        return registry_.allocated_objects();
    }

    common::Result<std::vector<AudioObjectID>> input_device_ids() override {
        auto connected = connection();
        // No server: no devices, as on a machine without any.
        if (!connected.ok()) return std::vector<AudioObjectID>{};
        // Unlike a missing server, a failed read on a live connection is an error, so callers can
        // tell it from an empty list.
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

    // Asks the server again on each call, so the answer turns false once the source is gone, and
    // also when no server can be reached.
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

    // The source is looked up before the configuration is judged, so a device that has gone is
    // reported as lost even if the format is wrong too. The stream then records with the rate and
    // channels asked for, which may differ from the source's own.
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
        // live_source() has just used a connection; this gives the same one if it is still ready,
        // or a new one if it ended in between.
        QUORVEL_ASSIGN_OR_RETURN(std::shared_ptr<PulseConnection> connected, connection());
        PulseRecordSpec spec{source.name, *format, config.sampleRate, config.channels};
        return std::unique_ptr<BackendInputStream>(std::make_unique<PulseInputStream>(
            std::move(connected), std::move(spec), config, std::move(on_data), std::move(on_error),
            registry_.live_input_streams()));
    }

private:
    // The current connection, made when there is none or the last one ended.
    common::Result<std::shared_ptr<PulseConnection>> connection() {
        // Held during the whole attempt, so threads that arrive meanwhile wait for its outcome
        // instead of each opening a connection.
        std::lock_guard lock(connection_mutex_);
        if (connection_) {
            // Tested before the loop lock is taken: a caller on the loop thread would wait for
            // replies that this same thread has to deliver.
            if (connection_->on_loop_thread()) {
                return common::Error("The sound server cannot be asked from its own callbacks.");
            }
            // The loop thread may change the connection's state, so it is read under the loop
            // lock. The lock ends with this block, before the connection it refers to can be reset
            // below.
            PulseConnection::Lock loop_lock(*connection_);
            if (connection_->is_ready()) return connection_;
        }
        const auto now = std::chrono::steady_clock::now();
        // With a failure stamped at 10.0 s, a call at 11.5 s gets the stored error at once, and
        // one at 12.0 s tries again. `last_error_` can be read here because it is set and cleared
        // together with `last_failure_`.
        if (last_failure_ && now - *last_failure_ < RETRY_INTERVAL) return *last_error_;
        // An ended connection lives on in the streams that still hold it.
        connection_.reset();
        auto made = PulseConnection::connect(CLIENT_NAME);
        if (!made.ok()) {
            // Told once per reason, not on every retry of a missing server.
            if (!last_error_ || last_error_->chain_text() != made.error().chain_text()) {
                write_host_line(made.error().chain_text());
            }
            last_failure_ = now;
            last_error_ = made.error();
            return std::move(made).error();
        }
        // Clearing the error also means that a later failure is told again, even with the same
        // text as before.
        last_failure_.reset();
        last_error_.reset();
        connection_ = std::shared_ptr<PulseConnection>(std::move(made).value());
        return connection_;
    }

    // Reads the lists anew on every call and keeps nothing, so a caller should take one snapshot
    // and answer from it. A failed connection is not reported here, since connection() has done
    // so; a failed read is written out each time.
    common::Result<PulseDeviceSnapshot> snapshot() {
        QUORVEL_ASSIGN_OR_RETURN(std::shared_ptr<PulseConnection> connected, connection());
        auto devices = read_pulse_devices(*connected);
        if (!devices.ok()) {
            write_host_line(devices.error().chain_text() + " (sound server" +
                            connected->server_tried() + ")");
        }
        return devices;
    }

    // A tap of a sink the server does not have: which server was asked and
    // the names it has, since a sink's description is easily passed for its
    // name.
    void report_missing_sink(const std::string& name, bool default_sink,
                             const PulseDeviceSnapshot& devices) {
        std::string server;
        {
            // snapshot() has let go of this mutex by now, so taking it again cannot deadlock. It
            // is held just to copy the server text, not while the line is written, and the
            // connection may have been dropped or replaced since the snapshot.
            std::lock_guard lock(connection_mutex_);
            if (connection_) server = connection_->server_tried();
        }
        std::string line =
            default_sink ? "The sound server" + server + " has no default sink"
                         : "The sound server" + server + " has no sink named \"" + name + "\"";
        if (devices.sinks.empty()) {
            line += "; it has no sinks at all";
        } else {
            line += "; its sinks are";
            const char* separator = " ";
            for (const PulseSink& sink : devices.sinks) {
                // Names are quoted and descriptions bracketed, so two sinks read: its sinks are
                // "a" (Speakers), "b" (Headset).
                line += separator + ("\"" + sink.name + "\" (" + sink.description + ")");
                separator = ", ";
            }
        }
        write_host_line(line);
    }

    // Goes from id to name to the source as the server has it now. An unknown id, a sink's id and
    // a source that has vanished all give the same device-lost error.
    common::Result<PulseSource> live_source(AudioObjectID id) {
        auto device = ids_.device_of(id);
        if (!device || device->first != Kind::Source) return device_lost();
        QUORVEL_ASSIGN_OR_RETURN(PulseDeviceSnapshot devices, snapshot());
        const PulseSource* source = devices.source_named(device->second);
        if (source == nullptr) return device_lost();
        // Returned as a copy, because the snapshot that `source` points into ends with this
        // function.
        return *source;
    }

    OSStatus read_system_property(const AudioObjectPropertyAddress& address, UInt32& size,
                                  void* data) {
        // Without a server the lists are empty and there are no defaults.
        auto devices = snapshot();
        PulseDeviceSnapshot empty;
        // With no server the empty snapshot takes the place of the real one, so the cases below
        // need no branch of their own for it.
        const PulseDeviceSnapshot& current = devices.ok() ? devices.value() : empty;
        switch (address.mSelector) {
            case kAudioHardwarePropertyDevices: {
                std::vector<AudioObjectID> ids;
                for (const auto& sink : current.sinks)
                    ids.push_back(ids_.id_for(Kind::Sink, sink.name));
                for (const auto& source : current.sources) {
                    ids.push_back(ids_.id_for(Kind::Source, source.name));
                }
                // Sinks come before sources, and a buffer too small for all of them gets the first
                // ids that fit.
                return put_id_list(size, data, ids.data(), ids.size());
            }
            case kAudioHardwarePropertyDefaultOutputDevice: {
                // A missing default is not an error: the read succeeds with the unknown-object id,
                // which callers have to test for.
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
        // A device id can outlive its device, so a lost server and a vanished name both count as a
        // bad object.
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
                    // Callers tell outputs from inputs by the size of this list. A sink has no
                    // streams in the input scope and one in any other, so its size is 0 or 4
                    // bytes; sources below mirror this for the output scope.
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
            // The transport type ends up here as well, as it is answered for sinks alone.
            default:
                return kAudioHardwareUnknownPropertyError;
        }
    }

    // The system object and known devices are answered here; any other id goes to the registry,
    // which holds the taps and aggregates and also has to answer for ids that nobody knows.
    // Devices and registry objects draw on the same `ids_`, which lets the id alone choose the
    // path.
    OSStatus read_property(AudioObjectID object, const AudioObjectPropertyAddress& address,
                           UInt32& size, void* data) {
        if (object == kAudioObjectSystemObject) return read_system_property(address, size, data);
        if (auto device = ids_.device_of(object)) {
            return read_device_property(device->first, device->second, address, size, data);
        }
        return registry_.read_property(object, address, size, data);
    }

    // Must be declared before `registry_`, whose id function calls into it: members are destroyed
    // in reverse order, so it is still there while the registry shuts down.
    PulseObjectIds ids_;

    // Guards the three members below. connection() holds it even while connecting, so code that
    // already holds it must not call connection() or snapshot().
    std::mutex connection_mutex_;
    std::shared_ptr<PulseConnection> connection_;
    // Set when an attempt fails and empty after one succeeds. The steady clock keeps the retry
    // interval right when the system time is changed.
    std::optional<std::chrono::steady_clock::time_point> last_failure_;
    std::optional<common::Error> last_error_;

    // Last, so that its procedures stop before anything else goes.
    TapRegistry<PulseTapStream, PulseIoProc> registry_{[this] { return ids_.fresh(); }};
};

}  // namespace

std::shared_ptr<AudioBackend> make_pulse_backend() { return std::make_shared<PulseBackend>(); }

}  // namespace quorvel::platform

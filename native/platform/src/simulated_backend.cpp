/*
 * Answers the audio backend interface from a scene held in memory, so that taps, aggregate
 * devices, I/O procedures and input streams behave like devices without any hardware. Property
 * reads go to the scene's devices first and then to the registry, which holds what callers create.
 * Sound moves on cycle threads: a cycle reads frames from a source into a buffer and hands them to
 * the caller's procedure or callback, and a cycle that returns 0 is the last. Loss of an input
 * device is a flag shared between the backend and the streams built on that device. A procedure
 * may call back into the backend from its own cycle, so starting and stopping have to tell that
 * thread from others.
 */
#include "simulated_backend.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

#include "cycle_thread.h"
#include "io_proc_caller.h"
#include "property_data.h"
#include "tap_registry.h"

namespace quorvel::platform {
namespace {

// What the I/O procedures of an aggregate device over a tap receive.
struct TapStream {
    AudioStreamBasicDescription format{};
    StreamShape shape;
    uint32_t framesPerCycle = 512;
    AfterEnd afterEnd = AfterEnd::Silence;
    std::shared_ptr<const WavSource> source;
};

// One registered I/O procedure. Its thread exists between start and stop;
// the source continues where it stopped when started again.
class IoProc {
public:
    // The buffer holds one full cycle: 512 frames of stereo F32 at 8 bytes a frame take 4096
    // bytes. It is allocated once here and reused, so a procedure that wants to keep the data must
    // copy it before returning.
    IoProc(AudioObjectID device, AudioDeviceIOProc proc, void* client_data, const TapStream& stream,
           double pace)
        : stream_(stream),
          pace_(pace),
          caller_(device, proc, client_data, stream.format.mChannelsPerFrame,
                  stream.shape.bytesPerFrame),
          reader_(stream.source, stream.shape, stream.afterEnd),
          buffer_(static_cast<size_t>(stream.framesPerCycle) * stream.shape.bytesPerFrame) {}

    // The thread uses the caller, the reader and the buffer, so it has to be gone before these
    // members are destroyed.
    ~IoProc() { stop(); }

    OSStatus start() {
        // A start from inside the procedure is refused, because replacing the thread means waiting
        // for it, and it would be waiting for itself.
        if (on_own_thread()) return kAudioHardwareIllegalOperationError;
        std::lock_guard lock(mutex_);
        // Starting a running procedure succeeds and changes nothing. If a stop was requested from
        // inside a cycle, the thread object is still there but is on its way out, so it is
        // replaced below.
        if (thread_ && !stop_requested_.load()) return kAudioHardwareNoError;
        thread_.reset();  // one stopped from its own cycle: wait for it
        // Cleared after the old thread is gone; cleared earlier, that thread could miss the
        // request and run on.
        stop_requested_.store(false);
        thread_ = std::make_unique<CycleThread>(stream_.shape.sampleRate, pace_,
                                                stream_.framesPerCycle, [this] { return cycle(); });
        return kAudioHardwareNoError;
    }

    OSStatus stop() {
        // From the procedure itself: its cycles end once it returns, and the
        // thread is waited for by the next start, stop or destroy.
        if (on_own_thread()) {
            // Only the flag is set, without the mutex: another thread may hold the mutex in stop()
            // while it waits for this very thread. cycle() reads the flag as soon as the procedure
            // returns.
            stop_requested_.store(true);
            return kAudioHardwareNoError;
        }
        std::lock_guard lock(mutex_);
        // Dropping the thread waits for a cycle in progress, so no call of the procedure is
        // running or follows once stop() returns to another thread.
        thread_.reset();
        return kAudioHardwareNoError;
    }

    // Lock-free, so that a procedure calling back into the device never
    // waits for a thread that waits for it.
    bool on_own_thread() const { return calling_thread_.load() == std::this_thread::get_id(); }

private:
    size_t cycle() {
        size_t frames = reader_.read(buffer_.data(), stream_.framesPerCycle);
        // The source has ended, so the cycles end without calling the procedure with an empty
        // buffer.
        if (frames == 0) return 0;
        // Set before the call, so that a start or stop made by the procedure is recognised as
        // coming from its own thread.
        calling_thread_.store(std::this_thread::get_id());
        caller_.call(buffer_.data(), frames);
        // The default id belongs to no running thread, so on_own_thread() is false for everyone
        // between calls.
        calling_thread_.store(std::thread::id());
        return stop_requested_.load() ? 0 : frames;
    }

    const TapStream stream_;
    const double pace_;
    // Touched only by the running thread.
    IoProcCaller caller_;
    SourceReader reader_;
    std::vector<uint8_t> buffer_;

    // Set by a stop from inside the procedure and cleared by the next start. A stop from another
    // thread does not need it, since it waits for the thread instead.
    std::atomic<bool> stop_requested_{false};
    // The thread inside a call of the procedure, if any.
    std::atomic<std::thread::id> calling_thread_{};
    std::mutex mutex_;
    // Guarded by the mutex. Being set does not mean that cycles are running: after a stop from
    // inside the procedure the finished thread stays here until the next start, stop or
    // destruction.
    std::unique_ptr<CycleThread> thread_;
};

// Feeds one scene input device to a pair of callbacks. Building it only prepares the reader and
// counts the stream; play() starts the thread that calls back. The lost flag belongs to the device
// rather than the stream, so when one stream reaches the loss point, other streams of that device
// report the loss in their next cycle too.
class SimulatedInputStream final : public BackendInputStream {
public:
    SimulatedInputStream(const SceneInputDevice& device, const InputStreamConfig& config,
                         double pace, std::shared_ptr<std::atomic<bool>> lost,
                         std::optional<std::string> play_fault, InputDataCallback on_data,
                         InputErrorCallback on_error, std::shared_ptr<std::atomic<size_t>> live)
        : live_(std::move(live)),
          config_(config),
          frames_per_buffer_(device.framesPerBuffer),
          pace_(pace),
          lost_(std::move(lost)),
          play_fault_(std::move(play_fault)),
          on_data_(std::move(on_data)),
          on_error_(std::move(on_error)),
          reader_(device.source,
                  StreamShape{config.sampleRate, config.channels, config.sampleFormat,
                              static_cast<uint32_t>(sample_format_bytes(config.sampleFormat) *
                                                    config.channels)},
                  device.afterEnd),
          buffer_(static_cast<size_t>(device.framesPerBuffer) *
                  sample_format_bytes(config.sampleFormat) * config.channels) {
        live_->fetch_add(1);
        // The loss point is counted in frames at the requested rate, not in elapsed time, so it
        // does not depend on the pace: 0.5 seconds at 48000 is 24000 frames.
        if (device.lostAfterSeconds) {
            lost_after_frames_ = static_cast<uint64_t>(
                std::llround(*device.lostAfterSeconds * static_cast<double>(config.sampleRate)));
        }
    }

    ~SimulatedInputStream() override {
        {
            std::lock_guard lock(mutex_);
            // The thread goes before the count drops, so a stream that is no longer counted makes
            // no more callbacks. It also has to go before the reader, buffer and callbacks it
            // uses.
            thread_.reset();
        }
        live_->fetch_sub(1);
    }

    common::Status play() override {
        // The fault was copied in when the stream was built and fails each play() before a thread
        // exists, so neither callback is called.
        if (play_fault_) return common::Error(*play_fault_);
        std::lock_guard lock(mutex_);
        // A second play() leaves the existing thread alone; two threads would share the reader and
        // the buffer, which have no lock.
        if (thread_) return common::Ok{};
        thread_ = std::make_unique<CycleThread>(config_.sampleRate, pace_, frames_per_buffer_,
                                                [this] { return cycle(); });
        return common::Ok{};
    }

private:
    const std::shared_ptr<std::atomic<size_t>> live_;

    size_t cycle() {
        size_t wanted = frames_per_buffer_;
        // Shortens the last buffer so that exactly the frames before the loss arrive. With a loss
        // after 1000 frames and buffers of 512, the cycles deliver 512 and 488; the third finds
        // 1000 delivered and sets the flag. The inner min keeps the unsigned subtraction from
        // wrapping.
        if (lost_after_frames_) {
            if (delivered_ >= *lost_after_frames_) lost_->store(true);
            wanted = static_cast<size_t>(std::min<uint64_t>(
                wanted, *lost_after_frames_ - std::min(delivered_, *lost_after_frames_)));
        }
        // Read even without a loss point of its own, since another stream of the device may have
        // set the flag. The error is reported once, because returning 0 ends the cycles.
        if (lost_->load()) {
            if (on_error_) on_error_(common::Error(std::string(DEVICE_LOST_MESSAGE)));
            return 0;
        }
        size_t frames = reader_.read(buffer_.data(), wanted);
        // The end of the source is not an error: the stream falls silent without calling either
        // callback.
        if (frames == 0) return 0;
        delivered_ += frames;
        if (on_data_) {
            // The length is in samples, not frames: 480 frames of two channels are passed as 960.
            on_data_(InputData{config_.sampleFormat, buffer_.data(), frames * config_.channels});
        }
        return frames;
    }

    const InputStreamConfig config_;
    const uint32_t frames_per_buffer_;
    const double pace_;
    // Shared with the backend, which treats the device as absent once this is set.
    const std::shared_ptr<std::atomic<bool>> lost_;
    const std::optional<std::string> play_fault_;
    const InputDataCallback on_data_;
    const InputErrorCallback on_error_;
    std::optional<uint64_t> lost_after_frames_;
    // Touched only by the running thread.
    SourceReader reader_;
    std::vector<uint8_t> buffer_;
    uint64_t delivered_ = 0;

    std::mutex mutex_;
    std::unique_ptr<CycleThread> thread_;
};

// Signed integers are the default case. I16 gives signed and packed, U16 packed alone, and F32
// float and packed; an unsigned format added later would need a case here or it would be reported
// as signed.
AudioFormatFlags format_flags(SampleFormat format) {
    switch (format) {
        case SampleFormat::F32:
        case SampleFormat::F64:
            return kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
        case SampleFormat::U8:
        case SampleFormat::U16:
        case SampleFormat::U32:
        case SampleFormat::U64:
            return kAudioFormatFlagIsPacked;
        default:
            return kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
    }
}

// The calls named after system functions first ask the scene's faults for a status under that
// function's name, and return it before anything is created, changed or looked up. Devices come
// from the scene with their ids, while taps, aggregate devices and procedures live in the
// registry.
class SimulatedBackend final : public AudioBackend {
public:
    // The registry draws new ids from a counter that starts at the scene's first free id and is
    // not turned back when objects are destroyed. It reads scene_, which must therefore stay
    // declared before registry_.
    explicit SimulatedBackend(AudioScene scene)
        : scene_(std::move(scene)),
          registry_([next_id = scene_.first_free_id]() mutable { return next_id++; }) {
        for (size_t i = 0; i < scene_.inputDevices.size(); ++i) {
            input_lost_.push_back(std::make_shared<std::atomic<bool>>(false));
        }
    }

    OSStatus get_property_data_size(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                    UInt32& size) override {
        if (auto fault = scene_.faults.call("AudioObjectGetPropertyDataSize")) return *fault;
        // The size is found by doing the read itself, so size and data cannot disagree. It calls
        // read_property() directly, so a fault set for reading the data does not also fail the
        // size query.
        return property_size_by_reading(address.mSelector, size,
                                        [&](UInt32& read_size, void* data) {
                                            return read_property(object, address, read_size, data);
                                        });
    }

    OSStatus get_property_data(AudioObjectID object, const AudioObjectPropertyAddress& address,
                               UInt32& size, void* data) override {
        if (auto fault = scene_.faults.call("AudioObjectGetPropertyData")) return *fault;
        return read_property(object, address, size, data);
    }

    OSStatus create_process_tap(const TapDescription& description, AudioObjectID& id) override {
        if (auto fault = scene_.faults.call("AudioHardwareCreateProcessTap")) return *fault;
        const SceneSystemAudio& audio = scene_.systemAudio;
        std::shared_ptr<const WavSource> source = audio.source;
        uint32_t channels = audio.channels;
        uint32_t bytes_per_frame = audio.bytesPerFrame;
        // A global mono tap keeps the system format but has one channel, so its frame shrinks with
        // it: 8 bytes for two channels become 4. The lower bound of 1 keeps a frame from having no
        // bytes when the division gives 0.
        if (description.monoGlobal) {
            channels = 1;
            bytes_per_frame = std::max<uint32_t>(1, audio.bytesPerFrame / audio.channels);
        } else {
            const SceneOutputDevice* device = output_device_by_uid(description.deviceUID);
            if (device == nullptr) return kAudioHardwareBadDeviceError;
            // A device with a source of its own is heard instead of the system's, but the tap's
            // format, cycle length and behaviour after the end still come from the system audio.
            if (device->source) source = device->source;
        }
        TapStream stream;
        AudioStreamBasicDescription& format = stream.format;
        format.mSampleRate = audio.sampleRate;
        format.mFormatID = audio.formatId;
        format.mFormatFlags = format_flags(audio.sampleFormat);
        format.mBytesPerPacket = bytes_per_frame;
        format.mFramesPerPacket = 1;
        format.mBytesPerFrame = bytes_per_frame;
        format.mChannelsPerFrame = channels;
        format.mBitsPerChannel = static_cast<UInt32>(sample_format_bytes(audio.sampleFormat) * 8);
        // A rate the scene leaves at 0 still needs a clock.
        uint32_t rate =
            audio.sampleRate >= 1.0 ? static_cast<uint32_t>(std::llround(audio.sampleRate)) : 48000;
        // The shape takes the usable rate while the format above keeps the scene's value, so a
        // scene can report a rate of 0 to callers and still have its procedures run.
        stream.shape = StreamShape{rate, channels, audio.sampleFormat, bytes_per_frame};
        stream.framesPerCycle = audio.framesPerCycle;
        stream.afterEnd = audio.afterEnd;
        stream.source = std::move(source);
        id = registry_.add_tap(description.name, std::move(stream));
        return kAudioHardwareNoError;
    }

    OSStatus destroy_process_tap(AudioObjectID id) override {
        if (auto fault = scene_.faults.call("AudioHardwareDestroyProcessTap")) return *fault;
        return registry_.remove_tap(id);
    }

    OSStatus create_aggregate_device(CFDictionaryRef description, AudioObjectID& id) override {
        if (auto fault = scene_.faults.call("AudioHardwareCreateAggregateDevice")) return *fault;
        return registry_.add_aggregate(description, id);
    }

    OSStatus destroy_aggregate_device(AudioObjectID id) override {
        if (auto fault = scene_.faults.call("AudioHardwareDestroyAggregateDevice")) return *fault;
        return registry_.remove_aggregate(id);
    }

    OSStatus create_io_proc_id(AudioObjectID device, AudioDeviceIOProc proc, void* client_data,
                               AudioDeviceIOProcID& id) override {
        if (auto fault = scene_.faults.call("AudioDeviceCreateIOProcID")) return *fault;
        // The registry finds the tap's stream and calls the factory with it. The factory captures
        // this call's parameters by reference, so it must not be kept and run after add_io_proc
        // returns.
        return registry_.add_io_proc(
            device,
            [&](const TapStream& stream) {
                return std::make_shared<IoProc>(device, proc, client_data, stream, scene_.pace);
            },
            id);
    }

    OSStatus device_start(AudioObjectID device, AudioDeviceIOProcID id) override {
        if (auto fault = scene_.faults.call("AudioDeviceStart")) return *fault;
        // Shared ownership keeps the procedure alive through start(), even if another thread
        // removes it from the registry meanwhile.
        std::shared_ptr<IoProc> proc;
        OSStatus status = registry_.find_io_proc(device, id, proc);
        if (status != kAudioHardwareNoError || !proc) return status;
        return proc->start();
    }

    OSStatus device_stop(AudioObjectID device, AudioDeviceIOProcID id) override {
        if (auto fault = scene_.faults.call("AudioDeviceStop")) return *fault;
        return registry_.stop_io_proc(device, id);
    }

    OSStatus destroy_io_proc_id(AudioObjectID device, AudioDeviceIOProcID id) override {
        if (auto fault = scene_.faults.call("AudioDeviceDestroyIOProcID")) return *fault;
        return registry_.remove_io_proc(device, id);
    }

    bool tap_description_class_available() override {
        return !scene_.faults.tap_description_class_missing;
    }
    bool tap_description_init_succeeds() override {
        return !scene_.faults.tap_description_init_nil;
    }
    bool dictionaries_can_be_made() override {
        return !scene_.faults.aggregate_description_objects_fail;
    }

    common::Result<std::vector<AudioObjectID>> input_device_ids() override {
        if (scene_.faults.input_device_list) return common::Error(*scene_.faults.input_device_list);
        std::vector<AudioObjectID> ids;
        for (size_t i = 0; i < scene_.inputDevices.size(); ++i) {
            // Lost devices are left out, so a caller listing again after a loss no longer sees the
            // id.
            if (!input_lost_[i]->load()) ids.push_back(scene_.inputDevices[i].id);
        }
        return ids;
    }

    std::optional<AudioObjectID> default_input_device_id() override {
        // The default is tested for presence before it is used as an index. When the default
        // device is lost there is none; no other device takes its place.
        if (scene_.faults.default_input_device || !scene_.defaultInput ||
            input_lost_[*scene_.defaultInput]->load()) {
            return std::nullopt;
        }
        return scene_.inputDevices[*scene_.defaultInput].id;
    }

    bool is_input_device(AudioObjectID id) override { return live_input_index(id).has_value(); }

    common::Result<std::string> input_device_name(AudioObjectID id) override {
        auto index = live_input_index(id);
        if (!index) return device_lost();
        const auto& name = scene_.inputDevices[*index].name;
        if (!name) return common::Error("The device's name could not be read.");
        return *name;
    }

    common::Result<InputStreamConfig> default_input_config(AudioObjectID id) override {
        auto index = live_input_index(id);
        if (!index) return device_lost();
        if (scene_.faults.default_input_config) {
            return common::Error(*scene_.faults.default_input_config);
        }
        const SceneInputDevice& device = scene_.inputDevices[*index];
        return InputStreamConfig{device.sampleFormat, device.sampleRate, device.channels};
    }

    // An absent device is reported before a scene fault, and the fault before a bad configuration.
    // Rate and channel count need not match the device's own, since the reader is given the
    // requested shape.
    common::Result<std::unique_ptr<BackendInputStream>> build_input_stream(
        AudioObjectID id, const InputStreamConfig& config, InputDataCallback on_data,
        InputErrorCallback on_error) override {
        auto index = live_input_index(id);
        if (!index) return device_lost();
        if (scene_.faults.build_input_stream)
            return common::Error(*scene_.faults.build_input_stream);
        if (config.sampleFormat != SampleFormat::I16 && config.sampleFormat != SampleFormat::U16 &&
            config.sampleFormat != SampleFormat::F32) {
            return common::Error("The sample format " +
                                 std::string(sample_format_name(config.sampleFormat)) +
                                 " is not supported by the device.");
        }
        // Zero channels would give frames of no bytes, and a zero rate would leave the cycles
        // without a clock.
        if (config.sampleRate == 0 || config.channels == 0) {
            return common::Error(
                "The requested stream configuration is not supported by the device.");
        }
        // A fault for playing is only handed over here, so building succeeds and play() fails. The
        // counter is shared with the stream, which raises and lowers it itself.
        return std::unique_ptr<BackendInputStream>(std::make_unique<SimulatedInputStream>(
            scene_.inputDevices[*index], config, scene_.pace, input_lost_[*index],
            scene_.faults.play_input_stream, std::move(on_data), std::move(on_error),
            registry_.live_input_streams()));
    }

    std::optional<AllocatedObjects> allocated_objects() override {
        return registry_.allocated_objects();
    }

private:
    static common::Error device_lost() { return common::Error(std::string(DEVICE_LOST_MESSAGE)); }

    // Lost and unknown ids look the same to callers. The index found is good for both the scene's
    // devices and input_lost_, and a device may be lost right after the check.
    std::optional<size_t> live_input_index(AudioObjectID id) const {
        for (size_t i = 0; i < scene_.inputDevices.size(); ++i) {
            if (scene_.inputDevices[i].id == id && !input_lost_[i]->load()) return i;
        }
        return std::nullopt;
    }

    // A device without a UID matches no text, so it cannot be tapped by UID.
    const SceneOutputDevice* output_device_by_uid(const std::string& uid) const {
        for (const auto& device : scene_.outputDevices) {
            if (device.uid == uid) return &device;
        }
        return nullptr;
    }

    OSStatus read_system_property(const AudioObjectPropertyAddress& address, UInt32& size,
                                  void* data) {
        switch (address.mSelector) {
            case kAudioHardwarePropertyDevices: {
                if (scene_.faults.device_list) return *scene_.faults.device_list;
                std::vector<AudioObjectID> ids;
                // Outputs come first, then the inputs still present. Taps and aggregate devices
                // are not in this list.
                for (const auto& device : scene_.outputDevices) ids.push_back(device.id);
                for (size_t i = 0; i < scene_.inputDevices.size(); ++i) {
                    if (!input_lost_[i]->load()) ids.push_back(scene_.inputDevices[i].id);
                }
                return put_id_list(size, data, ids.data(), ids.size());
            }
            case kAudioHardwarePropertyDefaultOutputDevice: {
                if (scene_.faults.default_output_device)
                    return *scene_.faults.default_output_device;
                // Id 0 stands for no device, so a scene without a default output answers
                // successfully with 0.
                AudioObjectID id =
                    scene_.defaultOutput ? scene_.outputDevices[*scene_.defaultOutput].id : 0;
                return put_property(size, data, id);
            }
            case kAudioHardwarePropertyDefaultInputDevice: {
                if (scene_.faults.default_input_device) return *scene_.faults.default_input_device;
                // The fault was handled above, so an empty result here means that there is no
                // default input or that it is lost; both read as 0.
                return put_property(size, data, default_input_device_id().value_or(0));
            }
            default:
                return kAudioHardwareUnknownPropertyError;
        }
    }

    // Looks for the object in order: the system object, output devices, inputs still present, then
    // the registry. A matching device answers or fails for itself, and its unknown selectors are
    // not passed on.
    OSStatus read_property(AudioObjectID object, const AudioObjectPropertyAddress& address,
                           UInt32& size, void* data) {
        if (object == kAudioObjectSystemObject) return read_system_property(address, size, data);
        const AudioObjectPropertySelector selector = address.mSelector;
        const bool output_scope = address.mScope == kAudioObjectPropertyScopeOutput;
        const bool input_scope = address.mScope == kAudioObjectPropertyScopeInput;

        for (const auto& device : scene_.outputDevices) {
            if (device.id != object) continue;
            switch (selector) {
                case kAudioDevicePropertyDeviceUID:
                    if (!device.uid) return kAudioHardwareUnknownPropertyError;
                    return put_string_property(size, data, *device.uid);
                case kAudioObjectPropertyName:
                    if (!device.name) return kAudioHardwareUnknownPropertyError;
                    return put_string_property(size, data, *device.name);
                case kAudioDevicePropertyTransportType:
                    if (!device.transport) return kAudioHardwareUnknownPropertyError;
                    return put_property(size, data, *device.transport);
                case kAudioDevicePropertyStreams:
                    // Only the input scope hides the streams: with two output streams, the output
                    // and global scopes both list two and the input scope none. Input devices
                    // below mirror this with a single stream.
                    return put_stream_list(size, data, input_scope ? 0 : device.outputStreams);
                default:
                    return kAudioHardwareUnknownPropertyError;
            }
        }
        if (auto index = live_input_index(object)) {
            const SceneInputDevice& device = scene_.inputDevices[*index];
            switch (selector) {
                case kAudioObjectPropertyName:
                    if (!device.name) return kAudioHardwareUnknownPropertyError;
                    return put_string_property(size, data, *device.name);
                case kAudioDevicePropertyStreams:
                    return put_stream_list(size, data, output_scope ? 0 : 1);
                default:
                    return kAudioHardwareUnknownPropertyError;
            }
        }

        // A scene can make the read of a tap's UID fail.
        const SceneFaults& faults = scene_.faults;
        // The faults apply only when the object really is a tap; a read of this selector on
        // another object gets the registry's normal answer. A fault status wins when both faults
        // are set.
        if (selector == kAudioTapPropertyUID && (faults.tap_uid_status || faults.tap_uid_empty) &&
            registry_.has_tap(object)) {
            if (faults.tap_uid_status) return *faults.tap_uid_status;
            return put_string_property(size, data, "");
        }
        return registry_.read_property(object, address, size, data);
    }

    const AudioScene scene_;
    // One flag for each input device, at the same index as in the scene. The flags are shared
    // because streams hold them too, and they sit apart from the scene because that is const.
    std::vector<std::shared_ptr<std::atomic<bool>>> input_lost_;
    // Last, so that its procedures stop before anything else goes.
    TapRegistry<TapStream, IoProc> registry_;
};

}  // namespace

std::shared_ptr<AudioBackend> make_simulated_backend(AudioScene scene) {
    return std::make_shared<SimulatedBackend>(std::move(scene));
}

common::Result<std::shared_ptr<AudioBackend>> load_audio_scene_backend(const std::string& path) {
    QUORVEL_ASSIGN_OR_RETURN(AudioScene scene, read_audio_scene(path));
    return make_simulated_backend(std::move(scene));
}

}  // namespace quorvel::platform

// The sound-server backend against a private daemon: device lists, a tap
// hearing what is played into a sink, an input stream from a virtual source,
// device loss, and no server at all.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include "platform_object.h"
#include "quorvel/common/unique_fd.h"
#include "quorvel/platform/audio_backend.h"
#include "quorvel/platform/audio_input.h"
#include "quorvel/platform/coreaudio.h"
#include "quorvel/platform/testing/eventually.h"
#include "quorvel/platform/testing/private_sound_server.h"
#include "quorvel/platform/testing/signal_match.h"
#include "quorvel/platform/testing/tap_device.h"

namespace quorvel::platform {
namespace {

using testing_support::eventually;
using testing_support::PrivateSoundServer;
using testing_support::ScopedPulseServer;
using testing_support::SoundServerKind;
using testing_support::TapDevice;

// Besides the sample rate of the played files, this is the sample count handed to wait_for_more,
// where 48000 samples of one channel stand for one second.
constexpr uint32_t RATE = 48000;
// The source name is what the server is asked about. The description is what the layer reports as
// the device's name, so tests compare device names with MIC_DESCRIPTION and not with this.
const char* const MIC_SOURCE = "quorvel_desk_mic";
const char* const MIC_DESCRIPTION = "Desk Microphone";

// Reads one string property of an audio object. A failed read gives "?", so a comparison fails
// with a visible value and the test still goes on.
std::string string_property(AudioObjectID object, AudioObjectPropertySelector selector) {
    AudioObjectPropertyAddress address{selector, kAudioObjectPropertyScopeGlobal, 0};
    CFStringRef text = nullptr;
    UInt32 size = sizeof(text);
    if (AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &text) != 0) return "?";
    // The text is copied into a std::string before the release below, since the CFString may be
    // gone after it and the caller owns the reference.
    std::string value = *platform_string_value(text);
    CFRelease(text);
    return value;
}

// Asks for the size of the device list first and then for the list itself. The checks are EXPECT
// and not ASSERT because a gtest ASSERT returns without a value, which a function returning a
// vector cannot do.
std::vector<AudioObjectID> device_ids() {
    AudioObjectPropertyAddress address{kAudioHardwarePropertyDevices,
                                       kAudioObjectPropertyScopeGlobal, 0};
    UInt32 size = 0;
    EXPECT_EQ(AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &address, 0, nullptr, &size),
              0);
    // The size is in bytes: 8 bytes are two ids of 4 bytes each.
    std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
    // With no devices there is nothing to fetch, so the second call is left out. The test without
    // a server takes this way.
    if (ids.empty()) return ids;
    EXPECT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &size,
                                         ids.data()),
              0);
    // The second call may write fewer bytes than the first one announced, if a device went in
    // between. Cutting to the size it reports keeps zero ids out of the result.
    ids.resize(size / sizeof(AudioObjectID));
    return ids;
}

// Tells sinks from other devices by the size of their stream list in the output scope. An object
// that cannot be queried counts as having none.
bool has_output_streams(AudioObjectID id) {
    AudioObjectPropertyAddress address{kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput,
                                       0};
    UInt32 size = 0;
    return AudioObjectGetPropertyDataSize(id, &address, 0, nullptr, &size) == 0 && size > 0;
}

// The input device the server lists under `name`, if there is one.
std::optional<InputDevice> input_device_named(const std::string& name) {
    // A list that cannot be read counts as a missing device, so a caller that polls simply tries
    // again.
    auto devices = default_audio_input_host().input_devices();
    if (!devices.ok()) return std::nullopt;
    for (InputDevice& device : devices.value()) {
        auto device_name = device.name();
        // A device whose name cannot be read is passed over, since it may have vanished after the
        // listing. Moving out of the list is fine, as the list ends with this return.
        if (device_name.ok() && device_name.value() == name) return std::move(device);
    }
    return std::nullopt;
}

// What a procedure or input stream received, shared with the test.
struct Recording {
    // Guards `samples`, which the audio callbacks fill while the test reads. `buffers` is atomic
    // instead, so that tests can poll it without taking the lock.
    std::mutex mutex;
    std::vector<float> samples;
    std::atomic<size_t> buffers{0};

    // Returns a copy made under the lock, so the caller can compare it at leisure without holding
    // up a callback.
    std::vector<float> copy() {
        std::lock_guard lock(mutex);
        return samples;
    }

    // An input stream's samples, as floats.
    void append(const InputData& data) {
        std::lock_guard lock(mutex);
        if (data.sampleFormat == SampleFormat::I16) {
            // Dividing by 32768 maps the 16-bit range onto that of the float signal: -32768
            // becomes -1.0 and 16384 becomes 0.5. The recording can then be compared with the
            // played noise whatever the format.
            for (int16_t s : data.samples_as<int16_t>()) samples.push_back(s / 32768.0f);
        } else {
            // Whatever is not I16 is read as float, in line with expected_format, which knows only
            // these two.
            for (float s : data.samples_as<float>()) samples.push_back(s);
        }
        buffers.fetch_add(1);
    }

    // Waits until `count` more samples have come than now: what was played
    // before this call is then in, however late a busy server hands it on.
    bool wait_for_more(size_t count) {
        // The target is fixed once, at the call: with 30000 samples in and a count of 48000 it is
        // 78000. The lock is dropped before the polling starts, because the polling lambda takes
        // the same non-recursive mutex and the callbacks need it to add samples.
        const size_t target = [&] {
            std::lock_guard lock(mutex);
            return samples.size() + count;
        }();
        return eventually([&] {
            std::lock_guard lock(mutex);
            return samples.size() >= target;
        });
    }

    // The first channel of interleaved float frames.
    static OSStatus io_proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input,
                            const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*,
                            void* client) {
        // The client pointer is the Recording given to AudioDeviceCreateIOProcID. It must stay
        // alive until the procedure is stopped and destroyed.
        auto* self = static_cast<Recording*>(client);
        const AudioBuffer& buffer = input->mBuffers[0];
        const auto* data = static_cast<const float*>(buffer.mData);
        // A channel count of zero is taken as one, which keeps the division below defined.
        const size_t channels = std::max<UInt32>(buffer.mNumberChannels, 1);
        // Bytes to frames: 3840 bytes of stereo floats are 960 samples, thus 480 frames.
        const size_t frames = buffer.mDataByteSize / sizeof(float) / channels;
        std::lock_guard lock(self->mutex);
        // Steps over whole frames, so stereo data gives the samples 0, 2, 4 and so on. The
        // recording is then mono like the signal it is matched against.
        for (size_t i = 0; i < frames; ++i) self->samples.push_back(data[i * channels]);
        self->buffers.fetch_add(1);
        return 0;
    }
};

// Each test runs against a private PulseAudio and a private PipeWire.
class PulseBackendTest : public ::testing::TestWithParam<SoundServerKind> {
protected:
    // Starts the private server, then points the client side at its address. The order matters, as
    // the address comes from the running server. A skip or a failed ASSERT here keeps gtest from
    // running the test body.
    void SetUp() override {
        if (!PrivateSoundServer::available(GetParam())) {
            GTEST_SKIP() << testing_support::sound_server_name(GetParam()) << " is not installed";
        }
        sound_server_.emplace(GetParam());
        ASSERT_TRUE(sound_server_->started());
        server_.emplace(sound_server_->server());
    }

    // The layer's format for a source: 16-bit as it is, float for the rest.
    SampleFormat expected_format(const std::string& source) {
        // Asks the server what it really serves and does not go by the format the source was
        // loaded with, because the two can differ. A failed query is recorded as a test failure
        // and then yields F32.
        auto served = sound_server_->source_sample_format(source);
        EXPECT_TRUE(served.ok()) << served.error().chain_text();
        return served.ok() && served.value() == "s16le" ? SampleFormat::I16 : SampleFormat::F32;
    }

    // Plays `signal` (mono, 48 kHz) into `sink` and waits for the player.
    void play(const std::string& sink, const std::vector<float>& signal) {
        // The same file name serves each call. That works because this method waits for its player
        // to exit, so an earlier call no longer reads the file.
        const std::string wav =
            sound_server_->directory().write_f32_wav("played.wav", RATE, 1, signal);
        auto player = sound_server_->play(sink, wav);
        // An ASSERT here leaves only this method; the calling test carries on, with the failure
        // recorded.
        ASSERT_TRUE(player.ok()) << player.error().chain_text();
        // The end of the player does not mean that the sound has reached the recording. Tests
        // therefore call wait_for_more after this method.
        auto status = player.value().wait();
        ASSERT_TRUE(status.ok());
        EXPECT_EQ(status.value(), 0) << "paplay failed";
    }

    // Both members are optional because they are filled only once SetUp knows that the server is
    // installed. Members are destroyed in reverse order, so `server_` goes before the server whose
    // address it was given; keep them in this order.
    std::optional<PrivateSoundServer> sound_server_;
    std::optional<ScopedPulseServer> server_;
};

// Runs each TEST_P below once per server kind and puts the server's name into the test name, so
// that a failure shows which server it belongs to.
INSTANTIATE_TEST_SUITE_P(SoundServers, PulseBackendTest,
                         ::testing::ValuesIn(testing_support::SOUND_SERVER_KINDS),
                         [](const auto& info) {
                             return std::string(testing_support::sound_server_name(info.param));
                         });

// The virtual source is fed by the second sink, so the server has a real source beside the sinks'
// monitors. Only the real one may show up among the inputs.
TEST_P(PulseBackendTest, SinksAreOutputsAndOnlyNonMonitorSourcesAreInputs) {
    ASSERT_TRUE(
        sound_server_
            ->add_virtual_source(MIC_SOURCE, MIC_DESCRIPTION, PrivateSoundServer::SECOND_SINK)
            .ok());
    std::vector<std::pair<std::string, std::string>> outputs;
    for (AudioObjectID id : device_ids()) {
        // Devices without output streams are left out here; the inputs are checked further down
        // through the input host.
        if (!has_output_streams(id)) continue;
        outputs.emplace_back(string_property(id, kAudioDevicePropertyDeviceUID),
                             string_property(id, kAudioObjectPropertyName));
    }
    const std::vector<std::pair<std::string, std::string>> expected = {
        {PrivateSoundServer::FIRST_SINK, PrivateSoundServer::FIRST_SINK_DESCRIPTION},
        {PrivateSoundServer::SECOND_SINK, PrivateSoundServer::SECOND_SINK_DESCRIPTION}};
    // Comparing whole vectors checks the order and the absence of extra devices as well as the
    // names.
    EXPECT_EQ(outputs, expected);

    AudioObjectPropertyAddress default_output{kAudioHardwarePropertyDefaultOutputDevice,
                                              kAudioObjectPropertyScopeGlobal, 0};
    AudioObjectID output = 0;
    UInt32 size = sizeof(output);
    ASSERT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &default_output, 0, nullptr,
                                         &size, &output),
              0);
    EXPECT_EQ(string_property(output, kAudioDevicePropertyDeviceUID),
              PrivateSoundServer::FIRST_SINK);

    AudioInputHost host = default_audio_input_host();
    auto inputs = host.input_devices();
    ASSERT_TRUE(inputs.ok());
    std::vector<std::string> names;
    for (const auto& device : inputs.value()) names.push_back(device.name().value());
    // One entry exactly: a sink's monitor in the list would make this fail. The checks after it
    // rely on the first entry being the microphone.
    EXPECT_EQ(names, std::vector<std::string>{MIC_DESCRIPTION});
    auto config = inputs.value()[0].default_input_config();
    ASSERT_TRUE(config.ok());
    EXPECT_EQ(config.value().sampleFormat, expected_format(MIC_SOURCE));
    EXPECT_EQ(config.value().sampleRate, RATE);
    EXPECT_EQ(config.value().channels, 1);

    // The default input is readable through the system object, as the
    // capabilities query reads it.
    AudioObjectPropertyAddress default_input{kAudioHardwarePropertyDefaultInputDevice,
                                             kAudioObjectPropertyScopeGlobal, 0};
    AudioObjectID input = 0;
    // The size is both input and output of the property call, so it is set again before it is
    // reused.
    size = sizeof(input);
    ASSERT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &default_input, 0, nullptr,
                                         &size, &input),
              0);
    // Goes from the object id back to an input device, which shows that the system object and the
    // input host speak of the same devices.
    auto device = host.device_for_id(input);
    ASSERT_TRUE(device.has_value());
    EXPECT_EQ(device->name().value(), MIC_DESCRIPTION);
}

// Runs a tap through its whole life twice: create, check the format, start, play, stop, destroy.
// The first case taps one sink in stereo; the second has no device uid and expects a single
// channel.
TEST_P(PulseBackendTest, DeviceTapAndMonoGlobalTapHearWhatIsPlayed) {
    struct Case {
        const char* uid;
        const char* sink;
        UInt32 channels;
    };
    // The null uid stands for the global tap. Its signal is played into the first sink, which is
    // the default output.
    for (const Case& c : {Case{PrivateSoundServer::SECOND_SINK, PrivateSoundServer::SECOND_SINK, 2},
                          Case{nullptr, PrivateSoundServer::FIRST_SINK, 1}}) {
        SCOPED_TRACE(c.sink);
        TapDevice tap(c.uid);
        AudioObjectPropertyAddress format_address{kAudioTapPropertyFormat,
                                                  kAudioObjectPropertyScopeGlobal, 0};
        AudioStreamBasicDescription format{};
        UInt32 size = sizeof(format);
        ASSERT_EQ(AudioObjectGetPropertyData(tap.tap, &format_address, 0, nullptr, &size, &format),
                  0);
        EXPECT_EQ(format.mSampleRate, RATE);
        EXPECT_EQ(format.mFormatID, kAudioFormatLinearPCM);
        EXPECT_TRUE(format.mFormatFlags & kAudioFormatFlagIsFloat);
        EXPECT_EQ(format.mChannelsPerFrame, c.channels);
        // Interleaved 4-byte floats: 8 bytes a frame for the stereo tap, 4 for the mono one.
        // Recording::io_proc depends on this layout.
        EXPECT_EQ(format.mBytesPerFrame, 4 * c.channels);

        Recording recording;
        AudioDeviceIOProcID proc = nullptr;
        ASSERT_EQ(AudioDeviceCreateIOProcID(tap.device, &Recording::io_proc, &recording, &proc), 0);
        ASSERT_EQ(AudioDeviceStart(tap.device, proc), 0);
        const std::vector<float> signal = testing_support::test_noise(RATE, 0.25f, 7);
        play(c.sink, signal);
        // One more second must arrive after the player has ended, so the tap has to keep
        // delivering while nothing plays.
        ASSERT_TRUE(recording.wait_for_more(RATE));
        ASSERT_EQ(AudioDeviceStop(tap.device, proc), 0);
        // Taken right after the stop. With a cycle every 10 ms, the 100 ms pause below would show
        // about ten more buffers if the device were still running.
        const size_t buffers_after_stop = recording.buffers.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(recording.buffers.load(), buffers_after_stop) << "a cycle after the stop";
        ASSERT_EQ(AudioDeviceDestroyIOProcID(tap.device, proc), 0);

        auto match = testing_support::expect_heard(GetParam(), signal, recording.copy(), RATE);
        std::cout << "tap of " << c.sink << ": " << match.summary(RATE) << "\n";
    }
    // The TapDevice of each round has ended with its loop body, so the backend must be back to
    // holding no objects at all.
    auto objects = system_backend()->allocated_objects();
    ASSERT_TRUE(objects.has_value());
    EXPECT_EQ(*objects, AllocatedObjects{});
}

// Each round loads a source of one format, records from it and unloads it again, so that the
// rounds do not see each other's device.
TEST_P(PulseBackendTest, InputStreamsFromSourcesOfEverySampleFormatHearTheirSignal) {
    // A 16-bit source is recorded as it is; every other layout is converted
    // to float by the server, so that any microphone can be recorded.
    // PipeWire serves every source as float whatever is asked.
    uint32_t seed = 11;
    for (const char* format : {"s16le", "s32le", "s24le", "u8"}) {
        SCOPED_TRACE(format);
        const std::string source = std::string(MIC_SOURCE) + "_" + format;
        auto module = sound_server_->add_virtual_source(source, MIC_DESCRIPTION,
                                                        PrivateSoundServer::SECOND_SINK, format);
        ASSERT_TRUE(module.ok()) << module.error().chain_text();
        // Makes sure that PulseAudio took the requested format. Without this, a source silently
        // served in another format would leave the conversion untested.
        if (GetParam() == SoundServerKind::PulseAudio) {
            auto served = sound_server_->source_sample_format(source);
            ASSERT_TRUE(served.ok()) << served.error().chain_text();
            EXPECT_EQ(served.value(), format);
        }
        // Picked by name: PipeWire's server may go on naming the previous
        // default to a client connected before this source came.
        std::optional<InputDevice> device;
        // The source may appear in the list only some time after its module is loaded, hence the
        // polling. The lambda keeps the device it found for use after the wait.
        ASSERT_TRUE(eventually([&] {
            device = input_device_named(MIC_DESCRIPTION);
            return device.has_value();
        }));
        auto config = device->default_input_config();
        ASSERT_TRUE(config.ok());
        EXPECT_EQ(config.value().sampleFormat, expected_format(source));
        EXPECT_EQ(config.value().sampleRate, RATE);
        EXPECT_EQ(config.value().channels, 1);

        // The recording and the error count are declared before the stream and so outlive it, even
        // when an ASSERT leaves the loop early. The stream's callbacks hold references to both.
        Recording recording;
        std::atomic<int> errors{0};
        auto stream = device->build_input_stream(
            config.value(), [&](const InputData& data) { recording.append(data); },
            [&](const common::Error&) { errors.fetch_add(1); });
        ASSERT_TRUE(stream.ok()) << stream.error().chain_text();
        ASSERT_TRUE(stream.value().play().ok());
        // A new seed for each round gives different noise, so sound left over from the previous
        // round cannot pass for this one.
        const std::vector<float> signal = testing_support::test_noise(RATE, 0.25f, seed++);
        play(PrivateSoundServer::SECOND_SINK, signal);
        ASSERT_TRUE(recording.wait_for_more(RATE));
        { auto ended = std::move(stream).value(); }
        // The block above has moved the stream out and destroyed it, so the recording is complete
        // and the stream count checked below must be zero.
        auto match = testing_support::expect_heard(GetParam(), signal, recording.copy(), RATE);
        std::cout << "input stream of a " << format << " source: " << match.summary(RATE) << "\n";
        EXPECT_EQ(errors.load(), 0);
        EXPECT_EQ(system_backend()->allocated_objects()->input_streams, 0u);
        // The sources of all rounds share one description, by which input_device_named finds them.
        // If this one stayed loaded, the next round could pick it up instead of its own.
        ASSERT_TRUE(sound_server_->unload_module(module.value()).ok());
    }
}

// The source is unloaded under a running stream. The loss must reach the error callback, and the
// device must leave the list.
TEST_P(PulseBackendTest, AVanishingSourceEndsTheStreamWithTheDeviceLossError) {
    auto module = sound_server_->add_virtual_source(MIC_SOURCE, MIC_DESCRIPTION,
                                                    PrivateSoundServer::SECOND_SINK);
    ASSERT_TRUE(module.ok());
    auto device = default_audio_input_host().default_input_device();
    ASSERT_TRUE(device.has_value());
    // The error callback writes the vector while the test polls it, so both sides take this lock.
    // Like the buffer count, it is declared before the stream whose callbacks use it.
    std::mutex mutex;
    std::vector<std::string> errors;
    std::atomic<size_t> buffers{0};
    auto stream = device->build_input_stream(
        device->default_input_config().value(), [&](const InputData&) { buffers.fetch_add(1); },
        [&](const common::Error& error) {
            std::lock_guard lock(mutex);
            errors.push_back(error.message());
        });
    ASSERT_TRUE(stream.ok());
    ASSERT_TRUE(stream.value().play().ok());
    // Waits for a first buffer, so that the source is lost by a stream that is already recording
    // and not by one still starting up.
    ASSERT_TRUE(eventually([&] { return buffers.load() > 0; }));
    ASSERT_TRUE(sound_server_->unload_module(module.value()).ok());
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return !errors.empty();
    }));
    {
        std::lock_guard lock(mutex);
        // The whole vector is compared, so a second error, or another one ahead of the loss, fails
        // the test too.
        EXPECT_EQ(errors, std::vector<std::string>{std::string(DEVICE_LOST_MESSAGE)});
    }
    // The device is gone from the lists (PipeWire's server may list it a
    // little longer) and cannot be opened again.
    EXPECT_TRUE(
        eventually([] { return default_audio_input_host().input_devices().value().empty(); }));
    // The device object was obtained before the loss. Holding on to it must not keep the vanished
    // source readable.
    EXPECT_FALSE(device->name().ok());
}

// An IO procedure has no error callback, so the loss of the sink shows in two ways: the cycles
// stop and a message goes to stderr.
TEST_P(PulseBackendTest, AVanishingSinkEndsTheTapsCycles) {
    TapDevice tap(PrivateSoundServer::SECOND_SINK);
    Recording recording;
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(tap.device, &Recording::io_proc, &recording, &proc), 0);
    ASSERT_EQ(AudioDeviceStart(tap.device, proc), 0);
    ASSERT_TRUE(eventually([&] { return recording.buffers.load() > 0; }));
    auto module = sound_server_->sink_module(PrivateSoundServer::SECOND_SINK);
    ASSERT_TRUE(module.has_value());
    // The capture starts before the sink is unloaded, so that the message cannot slip out ahead of
    // it.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(sound_server_->unload_module(*module).ok());
    // Cycles come every 10 ms; none for half a second, even on a busy
    // machine, is an ended stream.
    ASSERT_TRUE(eventually([&] {
        // Each try takes half a second and compares two readings: 120 and then 170 buffers means
        // another try, 120 and again 120 ends the wait.
        size_t before = recording.buffers.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return recording.buffers.load() == before;
    }));
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find(std::string(DEVICE_LOST_MESSAGE)), std::string::npos) << errors;
    // Stopping and destroying must still succeed although the sink is gone, so that a client can
    // clean up as usual.
    EXPECT_EQ(AudioDeviceStop(tap.device, proc), 0);
    EXPECT_EQ(AudioDeviceDestroyIOProcID(tap.device, proc), 0);
}

// A procedure that holds the loop for `stall` once it has had `before`
// frames, as a track write stuck on a stalled disk would, and counts the
// frames it is given.
struct StallingProcedure {
    // This and `stall` are plain fields that the procedure reads, so they must be set before the
    // device starts. The other two are atomic because the test reads them while cycles run.
    uint64_t before = 0;
    std::chrono::milliseconds stall{0};
    std::atomic<uint64_t> frames{0};
    std::atomic<bool> stalled{false};

    static OSStatus io_proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input,
                            const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*,
                            void* client) {
        auto* self = static_cast<StallingProcedure*>(client);
        const AudioBuffer& buffer = input->mBuffers[0];
        const size_t channels = std::max<UInt32>(buffer.mNumberChannels, 1);
        const uint64_t frames = buffer.mDataByteSize / sizeof(float) / channels;
        // Silent frames are counted as well, and before the stall is considered. The total can
        // therefore be held against the clock.
        self->frames.fetch_add(frames);
        // Stalled while the source speaks, not while silence stands in.
        const auto* samples = static_cast<const float*>(buffer.mData);
        // Looks at the samples of all channels; an empty buffer counts as silence.
        const bool sound = std::any_of(samples, samples + frames * channels,
                                       [](float sample) { return sample != 0.0f; });
        // The flag makes the stall happen once. It is set before the sleep, so the test learns of
        // the stall as it begins and can time its own wait from there.
        if (sound && !self->stalled.load() && self->frames.load() >= self->before) {
            self->stalled.store(true);
            std::this_thread::sleep_for(self->stall);
        }
        return 0;
    }
};

// Holds up the loop until the server has to drop data, then checks that the lost time comes back
// as silence, so that later sound keeps its place.
TEST_P(PulseBackendTest, AStalledLoopLeavesAGapOfTheLostLengthNotAShift) {
    // A wide, fast sink fills the server's record buffer (about 4 MB) in
    // well under a second, so that a short stall overflows it.
    constexpr uint32_t WIDE_RATE = 384000;
    // With 4-byte samples, 384000 frames of 16 channels are about 24.6 MB a second, so 4 MB fill
    // up in roughly 0.17 s. A stall of four seconds then loses well over three.
    constexpr uint32_t WIDE_CHANNELS = 16;
    auto module = sound_server_->load_module(
        "module-null-sink", "sink_name=quorvel_wide rate=" + std::to_string(WIDE_RATE) +
                                " channels=" + std::to_string(WIDE_CHANNELS));
    ASSERT_TRUE(module.ok()) << module.error().chain_text();
    // The tap needs the sink by name, so the test waits until the server lists it.
    ASSERT_TRUE(eventually([&] {
        auto sinks = sound_server_->pactl({"list", "short", "sinks"});
        return sinks.ok() && sinks.value().find("quorvel_wide") != std::string::npos;
    }));
    TapDevice tap("quorvel_wide");
    AudioObjectPropertyAddress format_address{kAudioTapPropertyFormat,
                                              kAudioObjectPropertyScopeGlobal, 0};
    AudioStreamBasicDescription format{};
    UInt32 size = sizeof(format);
    ASSERT_EQ(AudioObjectGetPropertyData(tap.tap, &format_address, 0, nullptr, &size, &format), 0);
    // Taken from the tap's own format and not from WIDE_RATE, because the frame counts below are
    // in the tap's rate.
    const double rate = format.mSampleRate;

    StallingProcedure procedure;
    // Half a second of frames: 192000 if the tap runs at 384000 Hz. The stream is thus well under
    // way before it is held up.
    procedure.before = static_cast<uint64_t>(rate / 2);
    procedure.stall = std::chrono::milliseconds(4000);
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(tap.device, &StallingProcedure::io_proc, &procedure, &proc),
              0);
    testing::internal::CaptureStderr();
    // Read just before the start, as `stop` is read just after the device stops, so the span
    // encloses all the cycles.
    const auto start = std::chrono::steady_clock::now();
    const OSStatus started = AudioDeviceStart(tap.device, proc);
    if (started != 0) {
        // Fetching the captured text also ends the capture, which would otherwise stay on past
        // this return.
        ADD_FAILURE() << "the tap did not start: " << testing::internal::GetCapturedStderr();
        return;
    }
    // Something plays, so that the sink's monitor delivers sound, not
    // nothing, throughout.
    const std::string wav = sound_server_->directory().write_f32_wav(
        "long.wav", RATE, 1, testing_support::test_noise(RATE * 8, 0.25f, 5));
    // The player is started directly and not through play(), which would return only after the
    // sound has ended. The file's eight seconds outlast the half second before the stall, the four
    // seconds of it and the two after it.
    auto player = sound_server_->play("quorvel_wide", wav);
    ASSERT_TRUE(player.ok()) << player.error().chain_text();
    ASSERT_TRUE(eventually([&] { return procedure.stalled.load(); }));
    // Past the stall, the backlog and the settling of the trail.
    std::this_thread::sleep_for(procedure.stall + std::chrono::milliseconds(2000));
    ASSERT_EQ(AudioDeviceStop(tap.device, proc), 0);
    const auto stop = std::chrono::steady_clock::now();
    ASSERT_EQ(AudioDeviceDestroyIOProcID(tap.device, proc), 0);
    const std::string errors = testing::internal::GetCapturedStderr();

    // The frames keep pace with the clock: what the server dropped (more
    // than three seconds) came back as silence.
    const double seconds = std::chrono::duration<double>(stop - start).count();
    const double received = static_cast<double>(procedure.frames.load()) / rate;
    std::cout << "stalled tap: " << received << " s received over " << seconds << " s\n" << errors;
    // Had the dropped part not been filled in, the received time would fall short by more than
    // three seconds, far beyond this tolerance.
    EXPECT_NEAR(received, seconds, 0.5);
    // The dropped length varies from run to run, so the message is searched for in two pieces,
    // before and after the number.
    EXPECT_NE(errors.find("[QuorvelNativeHost] The sound server dropped "), std::string::npos)
        << errors;
    EXPECT_NE(errors.find(" s of \"Quorvel system audio\" while its loop was held up; "
                          "silence of that length keeps the track in step\n"),
              std::string::npos)
        << errors;
}

TEST_P(PulseBackendTest, ATapOfASinkTheServerLacksNamesTheSinksItHas) {
    // A sink's description passed where its name belongs.
    testing::internal::CaptureStderr();
    // An empty list: no process is excluded from the tap.
    CFArrayRef processes = CFArrayCreateMutable(kCFAllocatorDefault, 0, nullptr);
    CFStringRef uid = CFStringCreateWithCString(
        kCFAllocatorDefault, PrivateSoundServer::FIRST_SINK_DESCRIPTION, kCFStringEncodingUTF8);
    CATapDescription* description = CATapDescriptionInitExcludingProcessesAndDeviceUID(
        CATapDescriptionAlloc(objc_getClass("CATapDescription")), processes, uid, 0);
    AudioObjectID tap = 0;
    // The creation itself must fail with the bad-device error; no device has to be built or
    // started to find out.
    EXPECT_EQ(AudioHardwareCreateProcessTap(description, &tap), kAudioHardwareBadDeviceError);
    // The description, the uid and the array were all created here, so each is released here, also
    // after the failed call.
    CFRelease(description);
    CFRelease(uid);
    CFRelease(processes);
    const std::string errors = testing::internal::GetCapturedStderr();
    // The message gives each sink's name with its description in brackets, so a reader can see
    // that the description was passed in place of the name.
    EXPECT_NE(errors.find("[QuorvelNativeHost] The sound server at " + sound_server_->server() +
                          " has no sink named \"Meeting Speakers\"; its sinks are "
                          "\"quorvel_meeting_speakers\" (Meeting Speakers), "
                          "\"quorvel_desk_headset\" (Desk Headset)\n"),
              std::string::npos)
        << errors;
}

// Uses no fixture, since no daemon is needed. Listing without a server must succeed with empty
// results, while creating a tap must fail.
TEST(PulseBackendWithoutServer, ListsAreEmptyAndNothingCanBeStarted) {
    testing_support::SceneDirectory directory;
    const std::string missing = "unix:" + directory.path() + "/no-server-here";
    ScopedPulseServer server(missing);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(device_ids().empty());
    // The server tried and why it failed, once for the whole burst of calls.
    const std::string errors = testing::internal::GetCapturedStderr();
    // Compared for equality and not searched for, so a second line, or a repeat of this one, fails
    // the test.
    EXPECT_EQ(errors, "[QuorvelNativeHost] No sound server could be reached at " + missing +
                          ": Connection refused\n");
    AudioInputHost host = default_audio_input_host();
    auto inputs = host.input_devices();
    ASSERT_TRUE(inputs.ok());
    EXPECT_TRUE(inputs.value().empty());
    EXPECT_FALSE(host.default_input_device().has_value());
    AudioObjectPropertyAddress default_output{kAudioHardwarePropertyDefaultOutputDevice,
                                              kAudioObjectPropertyScopeGlobal, 0};
    // Starts at 1, so that the 0 expected below, the id of no object, must have been written by
    // the call.
    AudioObjectID output = 1;
    UInt32 size = sizeof(output);
    EXPECT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &default_output, 0, nullptr,
                                         &size, &output),
              0);
    EXPECT_EQ(output, 0u);

    CFArrayRef processes = CFArrayCreateMutable(kCFAllocatorDefault, 0, nullptr);
    CATapDescription* description = CATapDescriptionInitMonoGlobalTapButExcludeProcesses(
        CATapDescriptionAlloc(objc_getClass("CATapDescription")), processes);
    AudioObjectID tap = 0;
    // A global tap names no device, so the refusal cannot come from an unknown sink. The exact
    // error code is left open.
    EXPECT_NE(AudioHardwareCreateProcessTap(description, &tap), 0);
    CFRelease(description);
    CFRelease(processes);
}

TEST(PulseBackendWithoutServer, AServerThatNeverAnswersIsGivenUp) {
    // A socket that takes connections into its backlog and never answers.
    testing_support::SceneDirectory directory;
    const std::string path = directory.path() + "/silent";
    // Stays open to the end of the test, so that the socket keeps taking connections while the
    // client tries.
    common::UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_GE(listener.get(), 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly less leaves room for the terminating zero, which the copy below takes along with
    // its size() + 1.
    ASSERT_LT(path.size(), sizeof(address.sun_path));
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // On a Unix stream socket a connect succeeds once it is in the backlog, without an accept. The
    // client therefore gets a connection but no reply, which is a different case from a refused
    // connection.
    ASSERT_EQ(listen(listener.get(), 4), 0);
    ScopedPulseServer server("unix:" + path);
    // That this call returns at all is part of the test: the client must stop waiting by itself.
    // The result is then the same empty list as with no server.
    EXPECT_TRUE(device_ids().empty());
    auto inputs = default_audio_input_host().input_devices();
    ASSERT_TRUE(inputs.ok());
    EXPECT_TRUE(inputs.value().empty());
}

}  // namespace
}  // namespace quorvel::platform

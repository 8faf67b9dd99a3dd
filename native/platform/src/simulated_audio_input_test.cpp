// The audio-input layer over the simulated backend.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "quorvel/platform/audio_input.h"
#include "quorvel/platform/testing/scene_files.h"

namespace quorvel::platform {
namespace {

using testing_support::SceneDirectory;
using testing_support::ScopedAudioScene;

AudioObjectID read_default_input_id(OSStatus expected_status = 0) {
    AudioObjectPropertyAddress address{kAudioHardwarePropertyDefaultInputDevice,
                                       kAudioObjectPropertyScopeGlobal, 0};
    // Starts as 99999, a value the checks never expect, so a call that reports success without
    // writing an id cannot pass for 0, the answer when there is no default input.
    AudioObjectID id = 99999;
    UInt32 size = sizeof(id);
    EXPECT_EQ(
        AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &size, &id),
        expected_status);
    return id;
}

std::vector<AudioObjectID> device_list() {
    AudioObjectPropertyAddress address{kAudioHardwarePropertyDevices,
                                       kAudioObjectPropertyScopeGlobal, 0};
    UInt32 size = 0;
    EXPECT_EQ(AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &address, 0, nullptr, &size),
              0);
    // AudioObjectID is four bytes wide, so 20 bytes are the five ids of the first test. An empty
    // list skips the second call and returns no ids.
    std::vector<AudioObjectID> ids(size / 4);
    if (size > 0) {
        EXPECT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &size,
                                             ids.data()),
                  0);
    }
    return ids;
}

// Collects what a stream delivers.
struct Collected {
    // Guards the three vectors: the callbacks append to them while the test thread looks on.
    std::mutex mutex;
    std::vector<float> samples;
    std::vector<size_t> buffer_counts;
    std::vector<std::string> errors;

    // The callback keeps a bare pointer to this object, so a Collected has to outlive its stream;
    // the tests declare it first.
    InputDataCallback data() {
        return [this](const InputData& data) {
            std::lock_guard lock(mutex);
            auto span = data.samples_as<float>();
            samples.insert(samples.end(), span.begin(), span.end());
            buffer_counts.push_back(data.sampleCount);
        };
    }
    InputErrorCallback error() {
        return [this](const common::Error& error) {
            std::lock_guard lock(mutex);
            errors.push_back(error.chain_text());
        };
    }
    // Polls about every millisecond until done() holds, and gives up with false after about 20
    // seconds. done() runs with the mutex held, so it may read the vectors but must not lock the
    // mutex itself, which is not recursive.
    template <typename Done>
    bool wait(Done done) {
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            {
                std::lock_guard lock(mutex);
                if (done()) return true;
            }
            if (std::chrono::steady_clock::now() > give_up) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
};

TEST(SimulatedAudioInput, DevicesIdsNamesAndDefaults) {
    SceneDirectory dir;
    // Five devices, two with written ids: "out" takes 100, 101 is already taken by "out2", so the
    // unnamed input gets 102 and the headset 103.
    ScopedAudioScene scene(dir, R"({
      "outputDevices": [{"uid": "out"}, {"id": 101, "uid": "out2"}],
      "defaultInput": "Headset Microphone",
      "inputDevices": [
        {"id": 90, "name": "Built-in Microphone", "format": "I16", "sampleRate": 44100,
         "channels": 2},
        {"name": null},
        {"name": "Headset Microphone", "format": "I24"}
      ]
    })");
    // Written ids stay; the others count from 100 in file order.
    EXPECT_EQ(device_list(), (std::vector<AudioObjectID>{100, 101, 90, 102, 103}));

    AudioInputHost host = default_audio_input_host();
    auto devices = host.input_devices();
    ASSERT_TRUE(devices.ok());
    ASSERT_EQ(devices->size(), 3u);
    EXPECT_EQ((*devices)[0].id(), 90u);
    EXPECT_EQ(*(*devices)[0].name(), "Built-in Microphone");
    // A null name in the scene makes reading the name fail; the device is still listed.
    EXPECT_FALSE((*devices)[1].name().ok());
    auto config = (*devices)[0].default_input_config();
    ASSERT_TRUE(config.ok());
    EXPECT_EQ(config->sampleFormat, SampleFormat::I16);
    EXPECT_EQ(config->sampleRate, 44100u);
    EXPECT_EQ(config->channels, 2u);

    // The default input is a device of both interfaces.
    EXPECT_EQ(read_default_input_id(), 103u);
    auto by_default = host.default_input_device();
    ASSERT_TRUE(by_default.has_value());
    EXPECT_EQ(by_default->id(), 103u);
    auto by_id = host.device_for_id(read_default_input_id());
    ASSERT_TRUE(by_id.has_value());
    EXPECT_EQ(*by_id->name(), "Headset Microphone");
    EXPECT_FALSE(host.device_for_id(100).has_value());  // an output device

    // Formats that cannot be recorded are refused when the stream is built.
    auto i24 = by_id->build_input_stream(*by_id->default_input_config(), nullptr, nullptr);
    // default_input_config() still hands out the I24 format; the refusal comes from the build, so
    // null callbacks do here.
    ASSERT_FALSE(i24.ok());
    EXPECT_EQ(i24.error().message(), "The sample format I24 is not supported by the device.");
}

TEST(SimulatedAudioInput, StreamDeliversTheSourceInBuffersAndStopsWhenDropped) {
    SceneDirectory dir;
    std::vector<float> source(4800 * 2);
    // Multiples of 1/128 are exact in a float, which lets the test compare with plain equality.
    // The pattern repeats after 97 samples, which does not divide a buffer of 960, so a lost or
    // repeated buffer shows.
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<float>(i % 97) / 128.0f;
    dir.write_f32_wav("near-end.wav", 48000, 2, source);
    ScopedAudioScene scene(dir, R"({
      "pace": 0,
      "defaultInput": "Mic",
      "inputDevices": [{"name": "Mic", "format": "F32", "channels": 2, "source": "near-end.wav",
                        "framesPerBuffer": 480, "afterEnd": "stop"}]
    })");
    auto device = default_audio_input_host().default_input_device();
    ASSERT_TRUE(device.has_value());
    Collected collected;
    {
        auto stream = device->build_input_stream(*device->default_input_config(), collected.data(),
                                                 collected.error());
        ASSERT_TRUE(stream.ok()) << stream.error().chain_text();
        ASSERT_TRUE(stream->play().ok());
        // Waits with >= so that surplus samples end the wait too; the equality check after the
        // block catches them.
        ASSERT_TRUE(collected.wait([&] { return collected.samples.size() >= source.size(); }));
    }
    // The stream was destroyed at the end of the block, which is why the vectors are read without
    // the mutex from here on.
    EXPECT_EQ(collected.samples, source);
    // 480 frames of 2 channels are 960 samples, and 9600 samples make 10 such buffers: sampleCount
    // counts samples, not frames.
    EXPECT_EQ(collected.buffer_counts, std::vector<size_t>(10, 960));
    EXPECT_TRUE(collected.errors.empty());
}

TEST(SimulatedAudioInput, LostDeviceEndsItsStreamWithTheDeviceLossError) {
    SceneDirectory dir;
    // At 16 kHz, 0.1 s is 1600 mono samples, which 300-frame buffers do not divide: five make 1500
    // and six 1800. The loss therefore has to cut a buffer short to meet the count below.
    ScopedAudioScene scene(dir, R"({
      "pace": 0,
      "defaultInput": "USB Mic",
      "inputDevices": [{"name": "USB Mic", "sampleRate": 16000, "framesPerBuffer": 300,
                        "lostAfterSeconds": 0.1}]
    })");
    AudioInputHost host = default_audio_input_host();
    auto device = host.default_input_device();
    ASSERT_TRUE(device.has_value());
    Collected collected;
    auto stream = device->build_input_stream(*device->default_input_config(), collected.data(),
                                             collected.error());
    ASSERT_TRUE(stream.ok());
    ASSERT_TRUE(stream->play().ok());
    ASSERT_TRUE(collected.wait([&] { return !collected.errors.empty(); }));
    // Leaves time for a late buffer or a second error to arrive, which the exact checks below
    // would then catch.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    {
        std::lock_guard lock(collected.mutex);
        // 0.1 s of simulated time at 16 kHz, then nothing.
        EXPECT_EQ(collected.samples.size(), 1600u);
        EXPECT_EQ(collected.errors, std::vector<std::string>{std::string(DEVICE_LOST_MESSAGE)});
    }
    // The device is gone from both interfaces.
    EXPECT_TRUE(host.input_devices()->empty());
    EXPECT_FALSE(host.default_input_device().has_value());
    // The property read still succeeds and answers 0, no device, rather than an error.
    EXPECT_EQ(read_default_input_id(), 0u);
    auto again = device->build_input_stream({SampleFormat::F32, 16000, 1}, nullptr, nullptr);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message(), DEVICE_LOST_MESSAGE);
}

TEST(SimulatedAudioInput, FaultsFailTheirOperations) {
    const std::string devices = R"("defaultInput": "Mic", "inputDevices": [{"name": "Mic"}])";
    auto scene_text = [&](const std::string& fault) {
        return "{" + devices + R"(, "faults": {)" + fault + "}}";
    };
    // One faulted operation: step runs it and returns its error, or Ok if it went through, which
    // the loop below counts as a failure.
    struct Case {
        std::string fault;
        std::string message;
        std::function<common::Status(AudioInputHost&)> step;
    };
    // Dereferences without a check, so it suits just the faults that leave the default device
    // lookup working.
    auto default_device = [](AudioInputHost& host) { return *host.default_input_device(); };
    const Case cases[] = {
        {R"("InputDeviceList": "list broke")", "list broke",
         [](AudioInputHost& host) -> common::Status {
             auto list = host.input_devices();
             if (list.ok()) return common::Ok{};
             return std::move(list).error();
         }},
        {R"("DefaultInputConfig": "config broke")", "config broke",
         [&](AudioInputHost& host) -> common::Status {
             auto config = default_device(host).default_input_config();
             if (config.ok()) return common::Ok{};
             return std::move(config).error();
         }},
        {R"("BuildInputStream": "build broke")", "build broke",
         [&](AudioInputHost& host) -> common::Status {
             auto stream = default_device(host).build_input_stream({}, nullptr, nullptr);
             if (stream.ok()) return common::Ok{};
             return std::move(stream).error();
         }},
        {R"("PlayInputStream": "play broke")", "play broke",
         [&](AudioInputHost& host) -> common::Status {
             auto stream = default_device(host).build_input_stream({}, nullptr, nullptr);
             // A build that fails here gets its own context, so that the mismatched message tells
             // which of the two steps went wrong.
             if (!stream.ok()) return std::move(stream).error().context("build");
             return stream->play();
         }},
    };
    for (const Case& c : cases) {
        // Each case gets its own directory, scene and host, gone before the next begins, so one
        // fault does not reach another case.
        SceneDirectory dir;
        ScopedAudioScene scene(dir, scene_text(c.fault));
        AudioInputHost host = default_audio_input_host();
        common::Status status = c.step(host);
        ASSERT_FALSE(status.ok()) << c.fault;
        EXPECT_EQ(status.error().chain_text(), c.message) << c.fault;
    }

    SceneDirectory dir;
    // This fault is a status code rather than a message: the property call returns it as
    // kAudioHardwareBadDeviceError, while the host answers with no default device instead of an
    // error.
    ScopedAudioScene scene(dir, scene_text(R"("DefaultInputDevice": "!dev")"));
    read_default_input_id(kAudioHardwareBadDeviceError);
    EXPECT_FALSE(default_audio_input_host().default_input_device().has_value());
}

}  // namespace
}  // namespace quorvel::platform

// I/O procedures of aggregate devices over taps, as the simulated backend
// runs them.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "quorvel/platform/coreaudio.h"
#include "quorvel/platform/testing/scene_files.h"
#include "quorvel/platform/testing/tap_device.h"

namespace quorvel::platform {
namespace {

using testing_support::SceneDirectory;
using testing_support::ScopedAudioScene;
using testing_support::TapDevice;

// What a procedure received, shared with the test under a lock.
struct Received {
    std::mutex mutex;
    std::vector<uint8_t> bytes;
    std::vector<UInt32> cycle_bytes;
    std::vector<UInt32> channels;
    std::vector<double> sample_times;

    // Copies the bytes while the call lasts, since the backend refills the same buffer in the next
    // cycle. Samples are interleaved, so the first buffer holds all channels.
    static OSStatus record(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input,
                           const AudioTimeStamp* input_time, AudioBufferList*,
                           const AudioTimeStamp*, void* client) {
        auto* self = static_cast<Received*>(client);
        std::lock_guard lock(self->mutex);
        const AudioBuffer& buffer = input->mBuffers[0];
        const auto* data = static_cast<const uint8_t*>(buffer.mData);
        self->bytes.insert(self->bytes.end(), data, data + buffer.mDataByteSize);
        self->cycle_bytes.push_back(buffer.mDataByteSize);
        self->channels.push_back(buffer.mNumberChannels);
        self->sample_times.push_back(input_time->mSampleTime);
        return 0;
    }

    size_t size() {
        std::lock_guard lock(mutex);
        return bytes.size();
    }

    // Waits (with a generous limit against hanging) until `want` bytes came.
    bool wait_for(size_t want) {
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (size() < want) {
            if (std::chrono::steady_clock::now() > give_up) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
};

// Dividing small whole numbers by 1024 gives floats without rounding, so the test can compare them
// exactly. The values run from -1000/1024 to 1000/1024 and start again after 2001 samples; the odd
// length makes left and right swap places in each repeat.
std::vector<float> stereo_ramp(size_t frames) {
    std::vector<float> samples(frames * 2);
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<float>(static_cast<int>(i % 2001) - 1000) / 1024.0f;
    }
    return samples;
}

TEST(SimulatedIoProc, DeliversExactlyTheSourceInTheTapFormatThenStops) {
    SceneDirectory dir;
    const std::vector<float> source = stereo_ramp(48000);
    dir.write_f32_wav("far-end.wav", 48000, 2, source);
    ScopedAudioScene scene(dir, R"({
      "pace": 0,
      "outputDevices": [{"uid": "Speakers", "name": "Speakers"}],
      "systemAudio": {"source": "far-end.wav", "sampleRate": 48000, "channels": 2, "format": "F32",
                      "framesPerCycle": 512, "afterEnd": "stop"}
    })");

    struct Case {
        const char* uid;
        UInt32 channels;
    };
    // A UID taps one device in stereo, and a null UID expects the one-channel global mix. The
    // second case hears the source from its beginning, because a new procedure has its own reader.
    for (const Case& c : {Case{"Speakers", 2}, Case{nullptr, 1}}) {
        TapDevice tap(c.uid);
        Received received;
        AudioDeviceIOProcID proc = nullptr;
        ASSERT_EQ(AudioDeviceCreateIOProcID(tap.device, Received::record, &received, &proc), 0);
        ASSERT_EQ(AudioDeviceStart(tap.device, proc), 0);
        // An F32 sample takes 4 bytes, so the whole source is 384000 bytes in stereo and 192000 in
        // mono.
        const size_t frame_bytes = 4 * c.channels;
        ASSERT_TRUE(received.wait_for(48000 * frame_bytes));
        // Nothing follows the end of the source.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        // Stop waits for the thread, so the checks below can read the received data without its
        // lock.
        ASSERT_EQ(AudioDeviceStop(tap.device, proc), 0);
        ASSERT_EQ(AudioDeviceDestroyIOProcID(tap.device, proc), 0);

        ASSERT_EQ(received.bytes.size(), 48000 * frame_bytes);
        ASSERT_EQ(received.cycle_bytes.size(), 94u);  // 93 x 512 + 384
        for (size_t i = 0; i < 93; ++i) {
            EXPECT_EQ(received.cycle_bytes[i], 512 * frame_bytes);
            // The sample time counts frames since the start: cycle 0 begins at 0, cycle 1 at 512
            // and cycle 2 at 1024.
            EXPECT_EQ(received.sample_times[i], 512.0 * static_cast<double>(i));
        }
        EXPECT_EQ(received.cycle_bytes.back(), 384 * frame_bytes);
        EXPECT_EQ(received.channels.front(), c.channels);

        std::vector<float> got(received.bytes.size() / 4);
        std::memcpy(got.data(), received.bytes.data(), received.bytes.size());
        if (c.channels == 2) {
            EXPECT_EQ(got, source);
        } else {
            // Mono is the mean of left and right: frame 0 holds -1000/1024 and -999/1024 and
            // becomes -999.5/1024. The stride of 997 checks frames spread over the whole source.
            for (size_t i = 0; i < 48000; i += 997) {
                EXPECT_FLOAT_EQ(got[i], (source[2 * i] + source[2 * i + 1]) / 2.0f) << i;
            }
        }
    }
}

TEST(SimulatedIoProc, Pcm16SourceIsResampledAndRepeatedIntoTheDevicesOwnSource) {
    SceneDirectory dir;
    const std::vector<int16_t> source = {1000, -2000, 3000, 32767};
    dir.write_pcm16_wav("device.wav", 24000, 1, source);
    ScopedAudioScene scene(dir, R"({
      "pace": 0,
      "outputDevices": [{"uid": "Headset", "name": "Headset", "source": "device.wav"}],
      "systemAudio": {"sampleRate": 48000, "channels": 2, "format": "I16", "afterEnd": "stop"}
    })");
    TapDevice tap("Headset");
    Received received;
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(tap.device, Received::record, &received, &proc), 0);
    ASSERT_EQ(AudioDeviceStart(tap.device, proc), 0);
    // Four source frames at 24000 become eight at 48000, each of two I16 samples, or 4 bytes.
    ASSERT_TRUE(received.wait_for(8 * 4));
    ASSERT_EQ(AudioDeviceDestroyIOProcID(tap.device, proc), 0);

    std::vector<int16_t> got(received.bytes.size() / 2);
    std::memcpy(got.data(), received.bytes.data(), received.bytes.size());
    // New frames lie halfway between neighbours: 1000 and -2000 give -500, and 3000 and 32767 give
    // 17883.5, rounded to 17884. The last sample has no neighbour to move towards and is held.
    // Each mono value appears twice, once per channel.
    const std::vector<int16_t> expected = {1000, 1000, -500,  -500,  -2000, -2000, 500,   500,
                                           3000, 3000, 17884, 17884, 32767, 32767, 32767, 32767};
    EXPECT_EQ(got, expected);
}

// The client data of a procedure that writes into memory it owns.
struct Scribbler {
    std::vector<uint8_t> scratch = std::vector<uint8_t>(4096);
    std::atomic<int> calls{0};

    static OSStatus scribble(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input,
                             const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*,
                             void* client) {
        auto* self = static_cast<Scribbler*>(client);
        const AudioBuffer& buffer = input->mBuffers[0];
        std::memcpy(self->scratch.data(), buffer.mData,
                    std::min<size_t>(buffer.mDataByteSize, self->scratch.size()));
        // Counted after the copy, so a test that sees the count knows that this write is finished.
        self->calls.fetch_add(1);
        return 0;
    }

    // Returns void because ASSERT needs it; a failed wait is recorded and leaves this helper, not
    // the test that called it.
    void wait_for_calls(int count) const {
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (calls.load() < count && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::yield();
        }
        ASSERT_GE(calls.load(), count);
    }
};

TEST(SimulatedIoProc, NoCallFollowsStopDestroyOrDeviceDestruction) {
    SceneDirectory dir;
    ScopedAudioScene scene(dir, R"({"pace": 0, "systemAudio": {"framesPerCycle": 64}})");
    // The two remainders mix the paths: round 0 stops, restarts and destroys the procedure, round
    // 1 only destroys the device, round 2 only the procedure, and round 3 restarts and then
    // destroys the device.
    for (int round = 0; round < 20; ++round) {
        TapDevice tap;
        auto* client = new Scribbler;
        AudioDeviceIOProcID proc = nullptr;
        ASSERT_EQ(AudioDeviceCreateIOProcID(tap.device, Scribbler::scribble, client, &proc), 0);
        ASSERT_EQ(AudioDeviceStart(tap.device, proc), 0);
        client->wait_for_calls(5);
        if (round % 3 == 0) {
            ASSERT_EQ(AudioDeviceStop(tap.device, proc), 0);
            // Read after Stop has returned, when the count must already be final; the short sleep
            // gives a stray cycle time to show.
            const int calls = client->calls.load();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            EXPECT_EQ(client->calls.load(), calls);
            ASSERT_EQ(AudioDeviceStart(tap.device, proc), 0);
            client->wait_for_calls(calls + 5);
        }
        if (round % 2 == 0) {
            ASSERT_EQ(AudioDeviceDestroyIOProcID(tap.device, proc), 0);
        } else {
            // The procedure is still registered and running here, so destroying the device has to
            // stop it and wait before returning.
            ASSERT_EQ(AudioHardwareDestroyAggregateDevice(tap.device), 0);
            tap.device = 0;
        }
        // Any later call would touch freed memory, which the sanitizer reports.
        delete client;
    }
}

// Calls back into the device from inside its own procedure. The start values differ from the
// expected results: destroying should not give 0, and -1 marks that the stop has not returned yet.
struct SelfStopper {
    AudioObjectID device = 0;
    AudioDeviceIOProcID proc = nullptr;
    std::atomic<int> calls{0};
    std::atomic<OSStatus> destroy_status{0};
    std::atomic<OSStatus> stop_status{-1};

    static OSStatus run(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*,
                        const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*,
                        void* client) {
        auto* self = static_cast<SelfStopper*>(client);
        // fetch_add gives the old count, so only the first call does this. Destroying comes first,
        // as the stop after it needs the procedure to be registered still. The stop status is
        // written last, so a test that sees it can read both.
        if (self->calls.fetch_add(1) == 0) {
            self->destroy_status = AudioDeviceDestroyIOProcID(self->device, self->proc);
            self->stop_status = AudioDeviceStop(self->device, self->proc);
        }
        return 0;
    }
};

TEST(SimulatedIoProc, ProcedureMayStopItselfButNotDestroyItself) {
    SceneDirectory dir;
    ScopedAudioScene scene(dir, R"({"pace": 0})");
    TapDevice tap;
    SelfStopper stopper;
    // Device and procedure are plain fields read by the cycle thread, so both are filled in before
    // the start.
    stopper.device = tap.device;
    ASSERT_EQ(AudioDeviceCreateIOProcID(tap.device, SelfStopper::run, &stopper, &stopper.proc), 0);
    ASSERT_EQ(AudioDeviceStart(tap.device, stopper.proc), 0);
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (stopper.stop_status.load() == -1 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::yield();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // One call means that the stop took effect as soon as the procedure returned; the sleep above
    // leaves time for a second.
    EXPECT_EQ(stopper.calls.load(), 1);
    EXPECT_EQ(stopper.destroy_status.load(), kAudioHardwareIllegalOperationError);
    EXPECT_EQ(stopper.stop_status.load(), 0);
    // The same destroy that was refused inside the procedure works from the test's thread, which
    // can wait for the cycle thread.
    EXPECT_EQ(AudioDeviceDestroyIOProcID(tap.device, stopper.proc), 0);
}

TEST(SimulatedIoProc, CallsOnObjectsThatAreNotThereFail) {
    SceneDirectory dir;
    ScopedAudioScene scene(dir, R"({"pace": 0, "outputDevices": [{"id": 7, "uid": "u"}]})");
    AudioDeviceIOProcID proc = nullptr;
    // Only aggregate devices run procedures here.
    EXPECT_EQ(AudioDeviceCreateIOProcID(7, Scribbler::scribble, nullptr, &proc),
              kAudioHardwareBadDeviceError);
    // Device 7 is no aggregate device either, so this also fixes the order of the checks: a null
    // procedure is reported before a bad device.
    EXPECT_EQ(AudioDeviceCreateIOProcID(7, nullptr, nullptr, &proc), kAudio_ParamError);
    TapDevice tap;
    // The address of a local object serves as an id that the backend did not hand out, on a device
    // that does exist.
    EXPECT_EQ(AudioDeviceStart(tap.device, reinterpret_cast<AudioDeviceIOProcID>(&tap)),
              kAudioHardwareBadObjectError);
    EXPECT_EQ(AudioDeviceDestroyIOProcID(tap.device, reinterpret_cast<AudioDeviceIOProcID>(&tap)),
              kAudioHardwareBadObjectError);
    EXPECT_EQ(AudioHardwareDestroyProcessTap(12345), kAudioHardwareBadObjectError);
}

}  // namespace
}  // namespace quorvel::platform

/*
 * Runs the system-audio recorder against a simulated audio backend described by a JSON scene, and
 * calls its I/O procedure by hand where only the sample arithmetic matters. A test installs a
 * scene, starts a capture into a WAV track in the scene's directory, then compares the track's
 * bytes, the counters, the live queue and the platform objects still allocated. A scene has to
 * outlive a handle that still holds platform objects, because releasing the handle calls the
 * backend again. Locals are therefore declared scene first, capture later, so that they are
 * destroyed in the opposite order.
 */
#include "lib/audio/system_audio_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/audio/recorder_test_support.h"
#include "lib/audio/track_test_support.h"
#include "quorvel/common/testing/scoped_environment_variable.h"
#include "quorvel/platform/testing/scene_files.h"

namespace quorvel::host {
namespace {

using common::testing_support::ScopedEnvironmentVariable;
using platform::AllocatedObjects;
using platform::testing_support::SceneDirectory;
using platform::testing_support::ScopedAudioScene;
using testing_support::allocated_platform_objects;
using testing_support::file_bytes;
using testing_support::queue_is_closed;
using testing_support::samples_after_header;
using testing_support::u32_at;

// Two output devices, one with the UID "Default"; the tap format is stereo
// float unless `system_audio` says otherwise. Without a source and with
// "afterEnd" "stop" a tap delivers nothing, so no track grows unobserved.
std::string scene(
    const std::string& system_audio =
        R"({"sampleRate": 44100, "channels": 2, "format": "F32", "afterEnd": "stop"})",
    const std::string& faults = "{}") {
    // The two arguments are pasted in as raw JSON, so both must be complete objects. A fault maps
    // a platform function's name to the status it fails with, as in {"AudioDeviceStart": -50}.
    return R"({"pace": 0,
      "outputDevices": [{"uid": "Speakers", "name": "Speakers"},
                        {"uid": "Default", "name": "Other"}],
      "systemAudio": )" +
           system_audio + R"(, "faults": )" + faults + "}";
}

// Gives a test its own directory and an environment in which the recorder is switched on.
class SystemAudioCaptureTest : public ::testing::Test {
protected:
    // The path is the same on every call, so the cases of a loop write to one file one after the
    // other.
    std::string track_path() const { return directory_.path() + "/system-track.wav"; }

    SceneDirectory directory_;
    // Clears the variable for the length of the test; otherwise a value of "1" inherited from the
    // shell would switch the recorder off and fail the tests that expect samples.
    ScopedEnvironmentVariable switch_{DISABLE_SYSTEM_AUDIO_TAP_VARIABLE, std::nullopt};
};

// The value is compared as a whole, without trimming or number parsing: "01" and "1 " leave the
// recorder on although both read as one.
TEST_F(SystemAudioCaptureTest, OnlyExactlyOneSwitchesTheRecorderOff) {
    ScopedAudioScene installed(directory_, scene());
    struct Case {
        std::string value;
        bool off;
    };
    for (const Case& c :
         {Case{"1", true}, Case{"true", false}, Case{"01", false}, Case{"1 ", false}}) {
        SCOPED_TRACE("value '" + c.value + "'");
        // Lives for one iteration and covers the value set by the fixture's own switch.
        ScopedEnvironmentVariable set(DISABLE_SYSTEM_AUDIO_TAP_VARIABLE, c.value);
        auto [sender, receiver] = make_capture_queue();
        auto capture = start_system_audio_capture(track_path(), std::nullopt, std::move(sender));
        ASSERT_TRUE(capture.ok()) << capture.error().chain_text();
        EXPECT_EQ(capture->active, !c.off);
        if (c.off) {
            // Switched off, the start still succeeds and leaves a valid empty track: a 44-byte WAV
            // header with the fallback rate of 48000 at offset 24 and a data size of 0 at offset
            // 40. The sender is dropped, so a reader of the live queue sees its end instead of
            // waiting.
            EXPECT_EQ(allocated_platform_objects(), AllocatedObjects{});
            EXPECT_TRUE(queue_is_closed(receiver));
            auto bytes = file_bytes(track_path());
            ASSERT_EQ(bytes.size(), 44u);
            EXPECT_EQ(u32_at(bytes, 24), 48000u);
            EXPECT_EQ(u32_at(bytes, 40), 0u);
            auto counts = stop_system_audio_capture(*capture);
            ASSERT_TRUE(counts.ok());
            EXPECT_EQ(*counts, SystemCaptureCounts{});
        } else {
            // The handle is still in scope here, so its tap must still exist; it goes at the end
            // of the iteration.
            EXPECT_EQ(allocated_platform_objects().process_taps, 1u);
        }
    }
    // By now every handle of the loop has been destroyed without a stop, so this checks that the
    // destructor alone gives the objects back.
    EXPECT_EQ(allocated_platform_objects(), AllocatedObjects{});
}

// The channel count tells which tap was made: the scene's device format has two channels, the
// global tap one. Absent, empty and blank ids, and "default" after trimming, mean the global tap.
// The comparison is case-sensitive, so "Default" selects the scene's device with that UID, and "
// Speakers " finds its device once trimmed.
TEST_F(SystemAudioCaptureTest, DeviceIdFormsChooseTheGlobalTapOrADeviceTap) {
    ScopedAudioScene installed(directory_, scene());
    struct Case {
        std::optional<std::string> id;
        uint32_t channels;  // the mono global tap has one
    };
    for (const Case& c : {Case{std::nullopt, 1}, Case{"", 1}, Case{"   ", 1}, Case{"default", 1},
                          Case{"  default \t", 1}, Case{"Default", 2}, Case{" Speakers ", 2}}) {
        SCOPED_TRACE("id '" + c.id.value_or("<absent>") + "'");
        auto capture = start_system_audio_capture(track_path(), c.id, std::nullopt);
        ASSERT_TRUE(capture.ok()) << capture.error().chain_text();
        EXPECT_EQ(capture->tapContext->format.mChannelsPerFrame, c.channels);
        EXPECT_EQ(u32_at(file_bytes(track_path()), 24), 44100u);
    }
}

TEST_F(SystemAudioCaptureTest, DeviceIdWithNulByteIsRefusedBeforeAnythingIsMade) {
    ScopedAudioScene installed(directory_, scene());
    // The explicit length of 9 keeps the bytes after the nul; built from the literal alone the
    // string would end at "Spea". The identifier later travels as a C string, which would be cut
    // at the same place and could name another device, so it is refused up front. Position 4
    // counts from zero.
    auto capture =
        start_system_audio_capture(track_path(), std::string("Spea\0kers", 9), std::nullopt);
    ASSERT_FALSE(capture.ok());
    // Messages run from the outer context to the cause.
    EXPECT_EQ(
        capture.error().messages(),
        (std::vector<std::string>{"Selected system audio source has an invalid device identifier.",
                                  "nul byte found in provided data at position: 4"}));
    EXPECT_EQ(allocated_platform_objects(), AllocatedObjects{});
    EXPECT_FALSE(std::filesystem::exists(track_path()));
}

// The header's rate and system_track_sample_rate must agree, since a consumer of the live queue
// takes its rate from the function and not from the file.
TEST_F(SystemAudioCaptureTest, TrackRateIsTheTapsOr48kHzWhenItReportsNone) {
    struct Case {
        const char* rate;
        double expected;
    };
    for (const Case& c : {Case{"44100", 44100.0}, Case{"0", 48000.0}}) {
        SCOPED_TRACE(c.rate);
        // A scene per case, because the tap's rate is part of it.
        ScopedAudioScene installed(directory_, scene(R"({"sampleRate": )" + std::string(c.rate) +
                                                     R"(, "channels": 2, "format": "F32",
                                                     "afterEnd": "stop"})"));
        auto capture = start_system_audio_capture(track_path(), std::nullopt, std::nullopt);
        ASSERT_TRUE(capture.ok()) << capture.error().chain_text();
        EXPECT_EQ(u32_at(file_bytes(track_path()), 24), static_cast<uint32_t>(c.expected));
        // The live queue carries the track's samples, so it has the same rate.
        EXPECT_EQ(system_track_sample_rate(*capture), c.expected);
    }
    // No scene is installed at this point; a switched-off recorder makes no platform objects and
    // so needs none.
    ScopedEnvironmentVariable off(DISABLE_SYSTEM_AUDIO_TAP_VARIABLE, "1");
    auto switched_off = start_system_audio_capture(track_path(), std::nullopt, std::nullopt);
    ASSERT_TRUE(switched_off.ok());
    EXPECT_EQ(system_track_sample_rate(*switched_off), 48000.0);
}

// The table follows the order of the start: tap, format, track file, aggregate device, procedure,
// device start. Each row makes one step fail, so the objects to undo grow from none to all of
// them.
TEST_F(SystemAudioCaptureTest, StartFailureUndoesEveryEarlierPlatformObject) {
    struct Case {
        std::string function;
        OSStatus status;
        std::string message;
        // Turns true after the format row, because the track's header needs the rate read from the
        // tap and the file is created before the aggregate device.
        bool track_created;
    };
    const std::vector<Case> cases = {
        {"AudioHardwareCreateProcessTap", 1852797029,
         "AudioHardwareCreateProcessTap failed with OSStatus 1852797029", false},
        {"AudioObjectGetPropertyData", -50,
         "AudioObjectGetPropertyData(kAudioTapPropertyFormat) failed with OSStatus -50", false},
        {"AudioHardwareCreateAggregateDevice", 1852797029,
         "AudioHardwareCreateAggregateDevice failed with OSStatus 1852797029", true},
        {"AudioDeviceCreateIOProcID", 560227702,
         "AudioDeviceCreateIOProcID failed with OSStatus 560227702", true},
        {"AudioDeviceStart", 1937010544, "AudioDeviceStart failed with OSStatus 1937010544", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        // Without this, a track left by the previous case would satisfy the existence check even
        // if the current start had created none.
        std::filesystem::remove(track_path());
        ScopedAudioScene installed(
            directory_, scene(R"({"sampleRate": 48000, "channels": 2, "format": "F32"})",
                              "{\"" + c.function + "\": " + std::to_string(c.status) + "}"));
        auto [sender, receiver] = make_capture_queue();
        auto capture = start_system_audio_capture(track_path(), std::nullopt, std::move(sender));
        ASSERT_FALSE(capture.ok());
        EXPECT_EQ(capture.error().chain_text(), c.message);
        EXPECT_EQ(allocated_platform_objects(), AllocatedObjects{});
        // The sender was moved into a start that failed; the closed queue shows it was dropped
        // there and not kept alive.
        EXPECT_TRUE(queue_is_closed(receiver));
        EXPECT_EQ(std::filesystem::exists(track_path()), c.track_created);
        if (c.track_created) {
            // Just the header: no samples arrived before the failure.
            EXPECT_EQ(file_bytes(track_path()).size(), 44u);
        }
    }
}

// The parent directory does not exist, so creating the file fails when the tap has already been
// made. This covers the one step of the start that is not a platform call and cannot be reached
// through the scene's faults.
TEST_F(SystemAudioCaptureTest, TrackThatCannotBeCreatedDestroysTheTap) {
    ScopedAudioScene installed(directory_, scene());
    auto capture = start_system_audio_capture(directory_.path() + "/missing/system-track.wav",
                                              std::nullopt, std::nullopt);
    ASSERT_FALSE(capture.ok());
    EXPECT_EQ(allocated_platform_objects(), AllocatedObjects{});
}

// The procedure on its own, over a context made by hand.
class SystemAudioIoProcTest : public SystemAudioCaptureTest {
protected:
    // Builds the procedure's client data without a tap or device, with a fresh track and no live
    // sender. A second call frees the previous context before it creates the track again at the
    // same path, so the returned reference is good only until the next call.
    SystemTapContext& context_for(AudioFormatID id, AudioFormatFlags flags, UInt32 channels,
                                  UInt32 bytes_per_frame) {
        context_ = std::make_unique<SystemTapContext>();
        auto writer = create_track(track_path(), 48000.0);
        // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
        // return a reference.
        EXPECT_TRUE(writer.ok());
        context_->state.writer = std::move(*writer);
        context_->format.mSampleRate = 48000.0;
        context_->format.mFormatID = id;
        context_->format.mFormatFlags = flags;
        context_->format.mChannelsPerFrame = channels;
        context_->format.mBytesPerFrame = bytes_per_frame;
        return *context_;
    }

    // Hands one buffer to the procedure on the calling thread. The size is separate from the
    // vector so that a case can announce a size that does not match its data; an empty vector
    // becomes a null data pointer. The size must not exceed the vector's when the procedure is
    // expected to read it.
    void deliver(std::vector<uint8_t>& bytes, UInt32 byte_size) {
        AudioBufferList list{};
        list.mNumberBuffers = 1;
        list.mBuffers[0].mDataByteSize = byte_size;
        list.mBuffers[0].mData = bytes.empty() ? nullptr : bytes.data();
        EXPECT_EQ(system_audio_ioproc(1, nullptr, &list, nullptr, nullptr, nullptr, context_.get()),
                  0);
    }

    std::vector<int16_t> track_samples() {
        // Holding the writer's lock during the read keeps a block from being appended halfway
        // through.
        auto lock = context_->state.writer->lock();
        (void)lock;
        return samples_after_header(file_bytes(track_path()));
    }

    std::unique_ptr<SystemTapContext> context_;
};

// Copies the object representation, so the bytes are in the machine's own order, as an audio
// buffer's would be. T must be trivially copyable.
template <typename T>
std::vector<uint8_t> as_bytes(const std::vector<T>& values) {
    std::vector<uint8_t> bytes(values.size() * sizeof(T));
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

// Both cases deliver the same 4096 bytes. As stereo they are 4096 / 8 = 512 frames, and 0.125 *
// 32767 = 4095.875 is stored as 4095; as mono they are 1024 frames, and 0.5 * 32767 = 16383.5 is
// stored as 16383. The fraction is dropped, not rounded.
TEST_F(SystemAudioIoProcTest, FloatBuffersAreDownmixedPerFrame) {
    struct Case {
        UInt32 channels;
        UInt32 bytes_per_frame;
        size_t expected_samples;
        int16_t first;
    };
    // 1024 floats, alternating 0.5 and -0.25: stereo frames average 0.125.
    std::vector<float> values(1024);
    for (size_t i = 0; i < values.size(); ++i) values[i] = i % 2 == 0 ? 0.5f : -0.25f;
    for (const Case& c : {Case{2, 8, 512, 4095}, Case{1, 4, 1024, 16383}}) {
        SCOPED_TRACE(c.channels);
        SystemTapContext& context =
            context_for(kAudioFormatLinearPCM, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked,
                        c.channels, c.bytes_per_frame);
        auto bytes = as_bytes(values);
        deliver(bytes, 4096);
        EXPECT_EQ(context.state.counters->bufferCount.load(), 1u);
        // Counts mono samples written, one per frame, not the values delivered.
        EXPECT_EQ(context.state.counters->sampleCount.load(), c.expected_samples);
        auto samples = track_samples();
        ASSERT_EQ(samples.size(), c.expected_samples);
        EXPECT_EQ(samples[0], c.first);
    }
}

// Twelve bytes at 4 per frame make three frames. The first averages to 2000. The second, -15 / 2,
// gives -7 because integer division goes toward zero. The third sums to 65534, which does not fit
// 16 bits, so the sum has to be formed in a wider type to come out as 32767.
TEST_F(SystemAudioIoProcTest, SixteenBitStereoGoesThroughTheIntegerDownmix) {
    SystemTapContext& context = context_for(
        kAudioFormatLinearPCM, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked, 2, 4);
    auto bytes = as_bytes(std::vector<int16_t>{1000, 3000, -7, -8, 32767, 32767});
    deliver(bytes, static_cast<UInt32>(bytes.size()));
    EXPECT_EQ(context.state.counters->sampleCount.load(), 3u);
    EXPECT_EQ(track_samples(), (std::vector<int16_t>{2000, -7, 32767}));
}

// A frame is 8 bytes here (two 4-byte floats), so 7 bytes hold no whole frame. A skipped buffer
// must leave the buffer count alone too, or the metrics would report deliveries that added nothing
// to the track.
TEST_F(SystemAudioIoProcTest, BuffersItCannotReadCountNothing) {
    struct Case {
        const char* what;
        AudioFormatID id;
        UInt32 byte_size;
        bool data;
    };
    for (const Case& c : {Case{"smaller than a frame", kAudioFormatLinearPCM, 7, true},
                          Case{"zero bytes", kAudioFormatLinearPCM, 0, true},
                          Case{"no data pointer", kAudioFormatLinearPCM, 64, false},
                          Case{"not lpcm", QUORVEL_FOUR_CC('a', 'a', 'c', ' '), 64, true}}) {
        SCOPED_TRACE(c.what);
        SystemTapContext& context = context_for(c.id, kAudioFormatFlagIsFloat, 2, 8);
        // Nonzero filler: read as floats it is about 0.75, so a buffer taken by mistake would show
        // up in the peak as well as in the counts.
        std::vector<uint8_t> bytes =
            c.data ? std::vector<uint8_t>(64, 0x3f) : std::vector<uint8_t>{};
        deliver(bytes, c.byte_size);
        EXPECT_EQ(context.state.counters->bufferCount.load(), 0u);
        EXPECT_EQ(context.state.counters->sampleCount.load(), 0u);
        EXPECT_EQ(context.state.counters->peak.load(), 0u);
        EXPECT_TRUE(track_samples().empty());
    }
    // Neither a buffer list nor client data: nothing to read.
    EXPECT_EQ(system_audio_ioproc(1, nullptr, nullptr, nullptr, nullptr, nullptr, context_.get()),
              0);
    AudioBufferList list{};
    EXPECT_EQ(system_audio_ioproc(1, nullptr, &list, nullptr, nullptr, nullptr, nullptr), 0);
}

// Follows a whole recording from source to finished file, then stops again and releases to show
// that neither changes the result.
TEST_F(SystemAudioCaptureTest, RecordsEverySourceSampleAndStopsIdempotently) {
    // A stereo source of an odd length, so the last cycle is short.
    const size_t frames = 5000;
    std::vector<float> source(frames * 2);
    for (size_t i = 0; i < source.size(); ++i) {
        // Steps of 37 modulo 2001 cover -1.0 to 1.0 and repeat only after 2001 values, so a lost,
        // doubled or swapped block changes the track.
        source[i] = static_cast<float>((static_cast<int>(i * 37 % 2001) - 1000) / 1000.0);
    }
    directory_.write_f32_wav("far-end.wav", 48000, 2, source);
    ScopedAudioScene installed(directory_,
                               scene(R"({"sampleRate": 48000, "channels": 2, "format": "F32",
                              "source": "far-end.wav", "afterEnd": "stop", "framesPerCycle": 480})"));
    auto [sender, receiver] = make_capture_queue();
    // A device is named because its tap is stereo; the global tap is mono and would leave the
    // downmix untested.
    auto capture = start_system_audio_capture(track_path(), "Speakers", std::move(sender));
    ASSERT_TRUE(capture.ok()) << capture.error().chain_text();
    // The stop ends delivery at once, so the whole source has to be through before it.
    ASSERT_TRUE(testing_support::wait_for_samples(*capture->tapContext->state.counters, frames));

    auto counts = stop_system_audio_capture(*capture);
    ASSERT_TRUE(counts.ok()) << counts.error().chain_text();
    EXPECT_EQ(counts->audioSampleCount, frames);
    // Rounds up: 5000 frames are ten cycles of 480 and one of 200, and (5000 + 479) / 480 is 11.
    EXPECT_EQ(counts->audioBufferCount, (frames + 479) / 480);
    EXPECT_EQ(allocated_platform_objects(), AllocatedObjects{});
    EXPECT_TRUE(queue_is_closed(receiver));

    const auto first = file_bytes(track_path());
    EXPECT_EQ(u32_at(first, 40), frames * 2);
    // The expected samples come from one downmix over the whole source, so the split into cycles
    // must leave no trace in the track.
    EXPECT_EQ(samples_after_header(first), downmix_f32_block(source.data(), source.size(), 2));

    // The counts are read again and the header rewritten with the same values, so the file stays
    // identical byte for byte.
    auto again = stop_system_audio_capture(*capture);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *counts);
    EXPECT_EQ(file_bytes(track_path()), first);
    release_system_audio_capture(*capture);
    EXPECT_EQ(file_bytes(track_path()), first);
}

// Dropping the handle has to stop first and then free, or the data size in the header would stay
// at its initial 0. 2000 mono samples of 2 bytes give 4000 bytes after the header.
TEST_F(SystemAudioCaptureTest, ReleaseWithoutStopFinishesTheHeader) {
    directory_.write_f32_wav("far-end.wav", 48000, 1, std::vector<float>(2000, 0.5f));
    ScopedAudioScene installed(directory_,
                               scene(R"({"channels": 1, "format": "F32", "source": "far-end.wav",
                              "afterEnd": "stop"})"));
    {
        auto capture = start_system_audio_capture(track_path(), std::nullopt, std::nullopt);
        ASSERT_TRUE(capture.ok());
        ASSERT_TRUE(testing_support::wait_for_samples(*capture->tapContext->state.counters, 2000));
    }  // the handle's end releases it
    EXPECT_EQ(allocated_platform_objects(), AllocatedObjects{});
    const auto bytes = file_bytes(track_path());
    EXPECT_EQ(bytes.size(), 44u + 4000u);
    EXPECT_EQ(u32_at(bytes, 40), 4000u);
}

// The four cases are no fault, a failed stop, a failed destroy, and a failed stop together with a
// failed device destruction. In the last one destroying the procedure still works, and that is
// enough for the stop to succeed.
TEST_F(SystemAudioCaptureTest, AProcedureThatWasStoppedOrDestroyedEndsAsUsual) {
    // A failed stop followed by a good destroy (or the other way round)
    // leaves no procedure running: the context is freed, the queue closed
    // and the track finished and closed.
    for (const char* faults :
         {"{}", R"({"AudioDeviceStop": 1852797029})",
          R"({"AudioDeviceDestroyIOProcID": 560947818})",
          R"({"AudioDeviceStop": 1852797029, "AudioHardwareDestroyAggregateDevice": 560947818})"}) {
        SCOPED_TRACE(faults);
        ScopedAudioScene installed(
            directory_,
            scene(R"({"sampleRate": 48000, "channels": 1, "format": "F32", "afterEnd": "stop"})",
                  faults));
        auto [sender, receiver] = make_capture_queue();
        auto capture = start_system_audio_capture(track_path(), std::nullopt, std::move(sender));
        ASSERT_TRUE(capture.ok()) << capture.error().chain_text();
        // A weak pointer does not keep the writer alive, so it expires only if the release really
        // freed the context that owned it.
        const std::weak_ptr<TrackWriter> writer = capture->tapContext->state.writer;
        auto counts = stop_system_audio_capture(*capture);
        EXPECT_TRUE(counts.ok()) << counts.error().chain_text();
        EXPECT_TRUE(queue_is_closed(receiver));
        release_system_audio_capture(*capture);
        EXPECT_EQ(capture->tapContext, nullptr);
        EXPECT_TRUE(writer.expired()) << "the track's descriptor stays open";
        EXPECT_EQ(file_bytes(track_path()).size(), 44u);
    }
}

// All three calls that could end the procedure fail here. The scene sits in an optional so that
// the test can end the backend before the function does.
TEST_F(SystemAudioCaptureTest, AProcedureThatMayStillRunIsLeftAloneAndTheStopFails) {
    directory_.write_f32_wav("far-end.wav", 48000, 1, std::vector<float>(4800, 0.25f));
    // In real time: the procedure goes on writing until the backend ends,
    // and as fast as it can it would fill the disk meanwhile.
    auto installed = std::make_optional<ScopedAudioScene>(
        directory_,
        R"({"pace": 1, "outputDevices": [{"uid": "Speakers", "name": "Speakers"}],
            "systemAudio": {"sampleRate": 48000, "channels": 1, "format": "F32",
                            "source": "far-end.wav", "afterEnd": "silence", "framesPerCycle": 480},
            "faults": {"AudioDeviceStop": 1852797029, "AudioDeviceDestroyIOProcID": 560947818,
                       "AudioHardwareDestroyAggregateDevice": 2003329396}})");
    auto [sender, receiver] = make_capture_queue();
    auto capture = start_system_audio_capture(track_path(), std::nullopt, std::move(sender));
    ASSERT_TRUE(capture.ok()) << capture.error().chain_text();
    // Saved now because the release empties the handle's pointer without freeing the context; this
    // copy is then the only way to reach it.
    SystemTapContext* context = capture->tapContext.get();
    const CaptureCounters& counters = *context->state.counters;
    ASSERT_TRUE(testing_support::wait_for_samples(counters, 4800));

    // The second pass makes no platform call for the procedure, as its registration was emptied by
    // the first. The same text must therefore come from the error stored in the handle.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto counts = stop_system_audio_capture(*capture);
        ASSERT_FALSE(counts.ok());
        EXPECT_EQ(counts.error().chain_text(),
                  "system audio capture could not be stopped: AudioDeviceStop failed with "
                  "OSStatus 1852797029: AudioDeviceDestroyIOProcID failed with OSStatus "
                  "560947818: AudioHardwareDestroyAggregateDevice failed with OSStatus "
                  "2003329396");
    }
    // The procedure still delivers: its queue stays open and its track keeps
    // the header it started with.
    const uint64_t before = counters.sampleCount.load();
    // The source's 4800 samples are used up, so further ones come from the silence after its end:
    // another 0.1 s at 48 kHz proves the procedure outlived both stops.
    ASSERT_TRUE(testing_support::wait_for_samples(counters, before + 4800));
    EXPECT_FALSE(queue_is_closed(receiver));
    // A data size of 0 shows that the stop did not finish the header while blocks were still being
    // appended.
    EXPECT_EQ(u32_at(file_bytes(track_path()), 40), 0u);

    release_system_audio_capture(*capture);
    EXPECT_EQ(capture->tapContext, nullptr);
    // Only the backend's end stops the simulated procedure; then the test
    // may free what the release had to leave.
    installed.reset();
    // Must come after the reset above; before it, the procedure could still be using this memory
    // on its own thread.
    delete context;
}

}  // namespace
}  // namespace quorvel::host

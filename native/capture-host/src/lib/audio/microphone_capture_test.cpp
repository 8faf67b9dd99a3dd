/*
 * Runs the microphone recorder against a simulated audio layer described by JSON scenes, covering
 * device choice, start failures, recording, stop, release and device loss. A test installs a
 * scene, starts a recorder through the fixture and then inspects the returned handle, the captured
 * standard error, the live queue and the track file. Tests that compare samples first wait until
 * the expected number has been counted, because the audio arrives through callbacks. The WAV
 * fields read by offset are the RIFF size at 4, the sample rate at 24 and the data size at 40.
 */
#include "lib/audio/microphone_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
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
using testing_support::wait_for_samples;

// The default device, a device without a readable name, and two devices
// that share one name. Without sources they deliver nothing.
const char* const FOUR_MICROPHONES = R"({"pace": 0,
  "defaultInput": "Built-in Microphone",
  "inputDevices": [
    {"name": "Built-in Microphone", "format": "F32", "sampleRate": 48000, "channels": 1, "afterEnd": "stop"},
    {"name": null, "format": "I16", "sampleRate": 8000, "channels": 1, "afterEnd": "stop"},
    {"name": "Headset", "format": "I16", "sampleRate": 44100, "channels": 2, "afterEnd": "stop"},
    {"name": "Headset", "format": "U16", "sampleRate": 16000, "channels": 1, "afterEnd": "stop"}]})";

// The scene's default input is "Mic", so `device` has to be a JSON object with that name for a
// start without an id to find it. Both arguments are pasted in unquoted, and `faults` maps a layer
// operation to the error text it fails with.
std::string one_microphone(const std::string& device, const std::string& faults = "{}") {
    return R"({"pace": 0, "defaultInput": "Mic", "inputDevices": [)" + device + R"(], "faults": )" +
           faults + "}";
}

class MicrophoneCaptureTest : public ::testing::Test {
protected:
    std::string track_path() const { return directory_.path() + "/microphone-track.wav"; }

    // Standard error is captured only while the start runs, so stderr_ holds the device line or
    // the failure text but nothing a callback writes later. A test that needs those later lines
    // has to capture for itself.
    common::Result<MicrophoneCapture> start(const std::optional<std::string>& id,
                                            std::optional<CaptureSender> sender = std::nullopt) {
        ::testing::internal::CaptureStderr();
        auto capture = start_microphone_capture(track_path(), id, std::move(sender));
        stderr_ = ::testing::internal::GetCapturedStderr();
        return capture;
    }

    // Installs a microphone that plays `frames` frames of 0.5 and then
    // stops; the test's recorders record it.
    void install_tone_microphone(size_t frames) {
        directory_.write_f32_wav("tone.wav", 48000, 1, std::vector<float>(frames, 0.5f));
        scene_.emplace(
            directory_,
            one_microphone(R"({"name": "Mic", "source": "tone.wav", "afterEnd": "stop"})"));
    }

    // Declared before scene_, which is built on it: members are destroyed in reverse order, so the
    // scene goes while its directory still exists.
    SceneDirectory directory_;
    // Keeps the variable unset, so a value in the surrounding environment cannot switch the
    // recorder off in these tests.
    ScopedEnvironmentVariable switch_{DISABLE_MIC_CAPTURE_VARIABLE, std::nullopt};
    std::optional<ScopedAudioScene> scene_;
    std::string stderr_;
};

// The near misses "true", "01" and "1 " guard against a looser reading of the variable, such as
// trimming it or parsing it as a number.
TEST_F(MicrophoneCaptureTest, OnlyExactlyOneSwitchesTheRecorderOff) {
    ScopedAudioScene installed(directory_, FOUR_MICROPHONES);
    struct Case {
        std::string value;
        bool off;
    };
    for (const Case& c :
         {Case{"1", true}, Case{"true", false}, Case{"01", false}, Case{"1 ", false}}) {
        SCOPED_TRACE("value '" + c.value + "'");
        ScopedEnvironmentVariable set(DISABLE_MIC_CAPTURE_VARIABLE, c.value);
        auto [sender, receiver] = make_capture_queue();
        auto capture = start(std::nullopt, std::move(sender));
        ASSERT_TRUE(capture.ok()) << capture.error().chain_text();
        // The stream is what tells the two states apart, since a switched-off recorder starts
        // successfully as well.
        EXPECT_EQ(capture->stream.has_value(), !c.off);
        if (c.off) {
            EXPECT_EQ(capture->deviceName, "disabled");
            EXPECT_EQ(capture->sampleFormat, "disabled");
            EXPECT_EQ(capture->sampleRate, 48000.0);
            EXPECT_EQ(capture->channels, 1u);
            EXPECT_EQ(stderr_, "");
            // Closed right after the start and before any stop, so a live consumer does not wait
            // for audio that will not come.
            EXPECT_TRUE(queue_is_closed(receiver));
            // Switched off means the audio layer is not touched: no platform object exists.
            EXPECT_EQ(allocated_platform_objects(), AllocatedObjects{});
            ASSERT_TRUE(stop_microphone_stream_and_finish_track(*capture).ok());
            auto bytes = file_bytes(track_path());
            // The track is a valid file of 44 header bytes with no data, stating the fixed rate of
            // 48000 because no device was asked.
            ASSERT_EQ(bytes.size(), 44u);
            EXPECT_EQ(u32_at(bytes, 24), 48000u);
            EXPECT_EQ(u32_at(bytes, 40), 0u);
            EXPECT_EQ(capture->counters->sampleCount.load(), 0u);
        } else {
            EXPECT_EQ(capture->deviceName, "Built-in Microphone");
            // The capture is still alive here, and its callback holds the sender, so the queue
            // must be open.
            EXPECT_FALSE(queue_is_closed(receiver));
        }
    }
}

// Two devices are called "Headset", and only the rate shows which was chosen: 44100 is the first,
// 16000 would be the second. The ids with a tab or spaces around them must lead to the same device
// as the bare ones.
TEST_F(MicrophoneCaptureTest, DeviceIdSelectsTheDefaultOrTheFirstDeviceOfThatName) {
    ScopedAudioScene installed(directory_, FOUR_MICROPHONES);
    struct Case {
        std::optional<std::string> id;
        std::string name;
        double rate;
    };
    for (const Case& c :
         {Case{std::nullopt, "Built-in Microphone", 48000}, Case{"", "Built-in Microphone", 48000},
          Case{" default  ", "Built-in Microphone", 48000}, Case{"Headset", "Headset", 44100},
          Case{"\tHeadset ", "Headset", 44100}}) {
        SCOPED_TRACE("id '" + c.id.value_or("<absent>") + "'");
        auto capture = start(c.id);
        ASSERT_TRUE(capture.ok()) << capture.error().chain_text();
        EXPECT_EQ(capture->deviceName, c.name);
        EXPECT_EQ(capture->sampleRate, c.rate);
    }
}

// These failures all happen before the track is created, so besides the error text each case
// requires that no file was left behind.
TEST_F(MicrophoneCaptureTest, DeviceErrorsNameWhatWasAskedFor) {
    struct Case {
        std::string scene;
        std::optional<std::string> id;
        // The whole chain of the error, outermost context first. The list failure has two entries,
        // our own sentence and the layer's reason.
        std::vector<std::string> messages;
        std::string logged = "";
    };
    // A name that matches nothing is also told with the names that exist.
    const std::string four_names =
        "the input devices are \"Built-in Microphone\", \"Headset\", \"Headset\"\n";
    // The expected list has three names for four devices: the one without a readable name is left
    // out, and "Headset" stands twice. " Default " is trimmed but not lowercased, so it is looked
    // up as a name and fails.
    const std::vector<Case> cases = {
        {FOUR_MICROPHONES,
         " Default ",
         {"Selected microphone input device is unavailable: Default"},
         "[QuorvelNativeHost] no microphone input device is named \"Default\"; " + four_names},
        {FOUR_MICROPHONES,
         "headset",
         {"Selected microphone input device is unavailable: headset"},
         "[QuorvelNativeHost] no microphone input device is named \"headset\"; " + four_names},
        {R"({"pace": 0, "inputDevices": []})",
         "Mic",
         {"Selected microphone input device is unavailable: Mic"},
         "[QuorvelNativeHost] no microphone input device is named \"Mic\"; the input devices "
         "are none\n"},
        {R"({"pace": 0, "defaultInput": null, "inputDevices": [{"name": "Mic"}]})",
         "default",
         {"No default microphone input device is available."}},
        {one_microphone(R"({"name": "Mic"})", R"({"InputDeviceList": "no device list"})"),
         "Mic",
         {"Failed to list microphone input devices.", "no device list"}},
        {one_microphone(R"({"name": "Mic"})", R"({"DefaultInputConfig": "no configuration"})"),
         std::nullopt,
         {"no configuration"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.messages.front());
        ScopedAudioScene installed(directory_, c.scene);
        auto capture = start(c.id);
        ASSERT_FALSE(capture.ok());
        EXPECT_EQ(capture.error().messages(), c.messages);
        // Only a name that matches nothing is logged. The other cases expect silence, including
        // the device line, which comes after the configuration has been read.
        EXPECT_EQ(stderr_, c.logged);
        EXPECT_FALSE(std::filesystem::exists(track_path()));
    }
}

// "Headset" differs from the recorder's defaults in both rate and channel count, so neither value
// can come from an unset field.
TEST_F(MicrophoneCaptureTest, LogsTheDeviceLineAndRecordsAtTheDeviceRate) {
    ScopedAudioScene installed(directory_, FOUR_MICROPHONES);
    auto capture = start("Headset");
    ASSERT_TRUE(capture.ok()) << capture.error().chain_text();
    EXPECT_EQ(stderr_,
              "[QuorvelNativeHost] microphone input device=\"Headset\" sampleRate=44100 "
              "channels=2 sampleFormat=I16\n");
    EXPECT_EQ(capture->sampleFormat, "I16");
    EXPECT_EQ(capture->channels, 2u);
    // Read while the recorder is still running: the rate is in the header from the track's
    // creation, not from the stop.
    EXPECT_EQ(u32_at(file_bytes(track_path()), 24), 44100u);
}

// Covers the steps after create_track: the format check, building the stream and starting it. The
// error must release whatever had been made by then, while the track file stays.
TEST_F(MicrophoneCaptureTest, FailuresAfterTheTrackLeaveOnlyTheHeaderOnlyTrack) {
    struct Case {
        std::string device;
        std::string faults;
        std::string message;
    };
    std::vector<Case> cases;
    // The formats the recorder refuses. The default branch of its callback choice would read their
    // bytes as U16, so they have to be stopped before a stream is built.
    for (const char* format : {"I8", "I24", "I32", "I64", "U8", "U32", "U64", "F64"}) {
        cases.push_back({std::string(R"({"name": "Mic", "format": ")") + format + "\"}", "{}",
                         std::string("Unsupported microphone input format: ") + format});
    }
    cases.push_back(
        {R"({"name": "Mic"})", R"({"BuildInputStream": "cannot build"})", "cannot build"});
    cases.push_back({R"({"name": "Mic"})", R"({"PlayInputStream": "cannot play"})", "cannot play"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        ScopedAudioScene installed(directory_, one_microphone(c.device, c.faults));
        auto [sender, receiver] = make_capture_queue();
        auto capture = start(std::nullopt, std::move(sender));
        ASSERT_FALSE(capture.ok());
        EXPECT_EQ(capture.error().chain_text(), c.message);
        // With the "cannot play" fault the stream had already been built, so this also shows that
        // it is dropped on the way out.
        EXPECT_EQ(allocated_platform_objects(), AllocatedObjects{});
        // The sender had been moved into the callback state, and the failure must still close the
        // queue.
        EXPECT_TRUE(queue_is_closed(receiver));
        EXPECT_EQ(file_bytes(track_path()).size(), 44u);
    }
}

// The recorded track is compared with the block conversions applied to the whole source at once,
// so a sample lost, repeated or shifted between buffers shows up.
TEST_F(MicrophoneCaptureTest, EachFormatRecordsEverySourceSampleAfterTheDownmix) {
    const size_t frames = 3000;
    std::vector<int16_t> pcm(frames * 2);
    std::vector<float> floats(frames * 2);
    for (size_t i = 0; i < pcm.size(); ++i) {
        // 7919 is odd, so the 6000 values are all different. The first frame is -32768 and -24849,
        // averages -28808.5 and becomes -28808.
        pcm[i] = static_cast<int16_t>(static_cast<int>(i * 7919 % 65536) - 32768);
        // Steps through -1.0 to 1.0 in thousandths. The first frame is -1.0 and -0.963, averages
        // -0.9815 and becomes -32160 after scaling by 32767.
        floats[i] = static_cast<float>((static_cast<int>(i * 37 % 2001) - 1000) / 1000.0);
    }
    directory_.write_pcm16_wav("near-end-16.wav", 48000, 2, pcm);
    directory_.write_f32_wav("near-end-f32.wav", 48000, 2, floats);
    struct Case {
        std::string format;
        std::string source;
        PcmBlock expected;
    };
    // U16 expects the I16 result: the same source shifted up by 32768 and back again gives the
    // same samples.
    const std::vector<Case> cases = {
        {"F32", "near-end-f32.wav", downmix_f32_block(floats.data(), floats.size(), 2)},
        {"I16", "near-end-16.wav", downmix_i16_block(pcm.data(), pcm.size(), 2)},
        {"U16", "near-end-16.wav", downmix_i16_block(pcm.data(), pcm.size(), 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        ScopedAudioScene installed(
            directory_,
            one_microphone(R"({"name": "Mic", "sampleRate": 48000, "channels": 2, "format": ")" +
                           c.format + R"(", "source": ")" + c.source +
                           R"(", "framesPerBuffer": 512, "afterEnd": "stop"})"));
        auto [sender, receiver] = make_capture_queue();
        auto capture = start(std::nullopt, std::move(sender));
        ASSERT_TRUE(capture.ok()) << capture.error().chain_text();
        // Stopping earlier could cut off buffers that have not been delivered, and the exact
        // comparisons below would then fail.
        ASSERT_TRUE(wait_for_samples(*capture->counters, frames));
        ASSERT_TRUE(stop_microphone_stream_and_finish_track(*capture).ok());

        // The stream's end closed the live queue; a stereo buffer of 1024
        // samples arrived as a block of 512.
        std::vector<PcmBlock> blocks;
        EXPECT_TRUE(queue_is_closed(receiver, &blocks));
        ASSERT_FALSE(blocks.empty());
        EXPECT_EQ(blocks.front().size(), 512u);
        // 3000 frames in buffers of 512 make 6 blocks, five full ones and a last one of 440.
        EXPECT_EQ(capture->counters->bufferCount.load(), (frames + 511) / 512);
        EXPECT_EQ(capture->counters->sampleCount.load(), frames);
        const auto bytes = file_bytes(track_path());
        // Two bytes per mono sample: 3000 frames give 6000 data bytes.
        EXPECT_EQ(u32_at(bytes, 40), frames * 2);
        EXPECT_EQ(samples_after_header(bytes), c.expected);
        release_microphone_capture(*capture);
        EXPECT_EQ(allocated_platform_objects(), AllocatedObjects{});
    }
}

// Both halves release a recorder that has received the full tone. They differ only in whether the
// stop ran first, which is what decides if the release may touch the file.
TEST_F(MicrophoneCaptureTest, ReleaseFinishesTheHeaderOnlyOfARecorderNeverStopped) {
    const size_t frames = 2000;
    install_tone_microphone(frames);

    // Released while still streaming: the header states the true length.
    auto running = start(std::nullopt);
    ASSERT_TRUE(running.ok()) << running.error().chain_text();
    ASSERT_TRUE(wait_for_samples(*running->counters, frames));
    release_microphone_capture(*running);
    auto bytes = file_bytes(track_path());
    // 44 + 2 * 2000 = 4044 bytes. The RIFF size leaves out the first 8 bytes of the file and is
    // therefore 36 + 4000 = 4036.
    ASSERT_EQ(bytes.size(), 44u + 2 * frames);
    EXPECT_EQ(u32_at(bytes, 4), 36u + 2 * frames);
    EXPECT_EQ(u32_at(bytes, 40), 2u * frames);
    // 0.5 * 32767 = 16383.5, cut to 16383.
    EXPECT_EQ(samples_after_header(bytes), std::vector<int16_t>(frames, 16383));

    // Released after the stop: the stop's header is the last word, and the
    // release leaves the file alone (later steps may have rewritten it).
    auto stopped = start(std::nullopt);
    ASSERT_TRUE(stopped.ok()) << stopped.error().chain_text();
    ASSERT_TRUE(wait_for_samples(*stopped->counters, frames));
    ASSERT_TRUE(stop_microphone_stream_and_finish_track(*stopped).ok());
    // Nine bytes of text take the place of the track, so a second header update by the release
    // would change them visibly.
    directory_.write_file("microphone-track.wav", "rewritten");
    release_microphone_capture(*stopped);
    EXPECT_EQ(file_bytes(track_path()),
              (std::vector<uint8_t>{'r', 'e', 'w', 'r', 'i', 't', 't', 'e', 'n'}));
}

// Follows one recorder through a move construction and a move assignment. Three handles exist in
// the end, but only one may finish the track, and only when it is destroyed.
TEST_F(MicrophoneCaptureTest, OnlyTheHandleThatHoldsTheRecorderReleasesItAtItsEnd) {
    const size_t frames = 2000;
    install_tone_microphone(frames);
    auto started = start(std::nullopt);
    ASSERT_TRUE(started.ok()) << started.error().chain_text();
    ASSERT_TRUE(wait_for_samples(*started->counters, frames));
    {
        MicrophoneCapture moved(std::move(*started));
        MicrophoneCapture assigned;
        // Assigning first releases the target, which is empty here, so this must have no effect on
        // the file.
        assigned = std::move(moved);
        EXPECT_FALSE(started->stream.has_value());
        EXPECT_FALSE(moved.stream.has_value());
        ASSERT_TRUE(assigned.stream.has_value());
        // Nothing was released on the way: the header still says 0 bytes.
        EXPECT_EQ(u32_at(file_bytes(track_path()), 40), 0u);
    }
    // The inner scope has ended, so the destructor of `assigned` has finished the header without
    // an explicit stop. `started` is still alive but holds nothing.
    const auto bytes = file_bytes(track_path());
    EXPECT_EQ(u32_at(bytes, 40), 2u * frames);
    EXPECT_EQ(samples_after_header(bytes), std::vector<int16_t>(frames, 16383));
    EXPECT_EQ(allocated_platform_objects(), AllocatedObjects{});
}

// A lost device must not cost the audio already received: the error is logged, and the stop still
// turns the track into a complete file.
TEST_F(MicrophoneCaptureTest, DeviceLossReportsTheLayersTextAndKeepsTheRecording) {
    std::vector<float> tone(4800, 0.25f);
    directory_.write_f32_wav("tone.wav", 48000, 1, tone);
    // 0.01 seconds at 48000 frames per second is 480 frames, so the loss comes well before the
    // 4800 frames of the tone run out, and in the middle of the fifth buffer of 100.
    ScopedAudioScene installed(
        directory_, one_microphone(R"({"name": "Mic", "source": "tone.wav", "framesPerBuffer": 100,
                                      "lostAfterSeconds": 0.01})"));
    // The loss may come at once, so standard error is read from the start.
    ::testing::internal::CaptureStderr();
    // Called directly because the fixture's start() would end the capture of standard error as it
    // returns, and the error line may come later.
    auto capture = start_microphone_capture(track_path(), std::nullopt, std::nullopt);
    // The capture has to be ended here too, since the assertion below leaves the test before the
    // regular read.
    if (!capture.ok()) ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(capture.ok()) << capture.error().chain_text();
    // The device leaves the layer's list just before the error callback
    // runs; dropping the stream waits for that callback to return.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The 30 seconds only bound the wait if the loss never comes; normally the loop ends as soon
    // as the device list is empty.
    while (!platform::default_audio_input_host().input_devices()->empty() &&
           std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Has to come before the captured text is read, or the error line could still be missing from
    // it.
    capture->stream.reset();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[QuorvelNativeHost] microphone input device=\"Mic\" sampleRate=48000 channels=1 "
              "sampleFormat=F32\n"
              "[QuorvelNativeHost] microphone input error: The requested device is no longer "
              "available. For example, it has been unplugged.\n");

    // The stream is already gone, which the stop accepts because the writer is still there. The
    // call is needed: a release would take the missing stream for a completed stop and leave the
    // header unfinished.
    ASSERT_TRUE(stop_microphone_stream_and_finish_track(*capture).ok());
    const auto samples = samples_after_header(file_bytes(track_path()));
    // 480 samples of 0.25 * 32767 = 8191.75, cut to 8191.
    EXPECT_EQ(samples, std::vector<int16_t>(480, 8191));
}

}  // namespace
}  // namespace quorvel::host

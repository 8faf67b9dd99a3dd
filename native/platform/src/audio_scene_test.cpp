/*
 * Checks how scene files are read and how the process-wide audio backend picks one up from the
 * environment. The first tests write small scenes into a SceneDirectory and look at the error text
 * or at the resulting fields. The fixture tests set or clear QUORVEL_AUDIO_SCENE, reset the
 * installed backend and then call the CoreAudio functions and the input host. The variable must be
 * set before the first call that needs a backend, since that call is where the scene takes effect.
 */
#include "audio_scene.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "quorvel/common/testing/scoped_environment_variable.h"
#include "quorvel/platform/audio_backend.h"
#include "quorvel/platform/testing/scene_files.h"

namespace quorvel::platform {
namespace {

using common::testing_support::ScopedEnvironmentVariable;
using testing::HasSubstr;
using testing::StartsWith;
using testing_support::SceneDirectory;

// Goes through load_audio_scene_backend and not read_audio_scene, so it also shows that the loader
// passes the reader's errors on unchanged at the front.
TEST(AudioScene, BadScenesAreRefusedNamingTheFileAndTheProblem) {
    struct Case {
        const char* scene;
        const char* problem;
    };
    // Each scene is meant to fail for one reason, and the text beside it is a part of the expected
    // message. The misspelt function name in the faults case is deliberate. The case whose source
    // is "scene.json" points at the scene file itself, a file that exists but is not a WAV file.
    const Case cases[] = {
        {R"({"pace": 1.0,)", "EOF while parsing"},
        {R"([1, 2])", "`(scene)` must be an object"},
        {R"({"pace": -1})", "`pace` must be a finite number of at least 0"},
        {R"({"outputDevices": [{"uid": "a", "transport": "toolong"}]})",
         "`outputDevices[0].transport` must be a four-character code or a 32-bit number"},
        {R"({"outputDevices": [{"uid": "a", "source": "missing.wav"}]})",
         "`outputDevices[0].source`: cannot read WAV file"},
        {R"({"systemAudio": {"source": "eight-bit.wav"}})",
         "format 1 with 8 bits per sample is not 16-bit PCM or 32-bit float"},
        {R"({"systemAudio": {"source": "scene.json"}})", "not a RIFF WAVE file"},
        {R"({"systemAudio": {"framesPerCycle": 0}})", "`systemAudio.framesPerCycle` must be"},
        {R"({"systemAudio": {"afterEnd": "loop"}})", "must be \"silence\" or \"stop\""},
        {R"({"inputDevices": [{"name": "m", "format": "S16"}]})",
         "`inputDevices[0].format` must be one of I8"},
        {R"({"defaultOutput": "nowhere", "outputDevices": [{"uid": "a"}]})",
         "`defaultOutput` names no output device's uid: nowhere"},
        {R"({"defaultInput": "Mic"})", "`defaultInput` names no input device: Mic"},
        {R"({"outputDevices": [{"id": 7}], "inputDevices": [{"id": 7}]})",
         "device id 7 is used twice"},
        {R"({"outputDevices": [{"id": 1}]})", "`outputDevices[0].id` must be a whole number"},
        {R"({"faults": {"AudioHardwareCreateAgregateDevice": 1}})",
         "`faults.AudioHardwareCreateAgregateDevice` is not a known fault"},
        {R"({"faults": {"TapDescriptionInit": "missing"}})",
         "`faults.TapDescriptionInit` must be \"nil\""},
        {R"({"faults": {"BuildInputStream": 3}})",
         "`faults.BuildInputStream` must be an error text"},
    };
    SceneDirectory dir;
    // 8-bit PCM: a WAV file, but not one the scenes play.
    const uint8_t eight_bit[] = {'R',  'I',  'F', 'F', 37,   0,    0, 0, 'W', 'A', 'V', 'E',
                                 'f',  'm',  't', ' ', 16,   0,    0, 0, 1,   0,   1,   0,
                                 0x40, 0x1F, 0,   0,   0x40, 0x1F, 0, 0, 1,   0,   8,   0,
                                 'd',  'a',  't', 'a', 1,    0,    0, 0, 0x80};
    // The length is passed explicitly because the data contains zero bytes, which would end a C
    // string early. The file must exist before the loop, as one of the cases names it.
    dir.write_file("eight-bit.wav",
                   std::string_view(reinterpret_cast<const char*>(eight_bit), sizeof(eight_bit)));
    for (const Case& c : cases) {
        // Every case reuses the same file name, so the file holds the current case's scene by the
        // time it is loaded.
        const std::string path = dir.write_file("scene.json", c.scene);
        auto scene = load_audio_scene_backend(path);
        // ASSERT and not EXPECT: error() below makes sense only for a failed result.
        ASSERT_FALSE(scene.ok()) << c.scene;
        const std::string text = scene.error().chain_text();
        EXPECT_THAT(text, StartsWith("audio scene " + path + ": ")) << c.scene;
        EXPECT_THAT(text, HasSubstr(c.problem)) << c.scene;
    }
    auto missing = load_audio_scene_backend(dir.path() + "/absent.json");
    ASSERT_FALSE(missing.ok());
    EXPECT_THAT(missing.error().chain_text(), HasSubstr("absent.json"));
}

// Mixes written, missing, null and unknown members in one scene, so that a default and an explicit
// value can be told apart for neighbouring fields.
TEST(AudioScene, DefaultsAndWrittenValues) {
    SceneDirectory dir;
    auto scene = read_audio_scene(dir.write_file("scene.json", R"({
      "outputDevices": [{"uid": "a", "name": "A", "transport": 1651274862, "unknownMember": 1}],
      "systemAudio": {"sampleRate": 0, "channels": 1, "format": "I16", "formatId": "aac "},
      "inputDevices": [{"name": "m", "lostAfterSeconds": null}]
    })"));
    ASSERT_TRUE(scene.ok()) << scene.error().chain_text();
    EXPECT_EQ(scene->pace, 1.0);
    // The transport is written as a number in the scene: 1651274862 is 0x626C746E, the code
    // 'bltn'.
    EXPECT_EQ(scene->outputDevices[0].transport, kAudioDeviceTransportTypeBuiltIn);
    EXPECT_EQ(scene->outputDevices[0].outputStreams, 1u);
    // A written 0 must survive and not be replaced by the default of 48000.
    EXPECT_EQ(scene->systemAudio.sampleRate, 0.0);
    // Derived, as the scene gives no bytesPerFrame: I16 has 2 bytes, times 1 channel. The struct's
    // default of 8 would show that the calculation was skipped.
    EXPECT_EQ(scene->systemAudio.bytesPerFrame, 2u);
    EXPECT_EQ(scene->systemAudio.formatId, QUORVEL_FOUR_CC('a', 'a', 'c', ' '));
    EXPECT_EQ(scene->systemAudio.framesPerCycle, 512u);
    EXPECT_EQ(scene->inputDevices[0].sampleFormat, SampleFormat::F32);
    // The scene writes null here, which has to count as left out and not as 0 seconds.
    EXPECT_FALSE(scene->inputDevices[0].lostAfterSeconds.has_value());
    EXPECT_FALSE(scene->defaultOutput.has_value());
    EXPECT_FALSE(scene->defaultInput.has_value());
}

// The process-wide backend as the environment chooses it.
class SystemBackendFromEnvironment : public testing::Test {
protected:
    // Runs after the test body, when its own environment variable is already restored, so a
    // backend built from this test's scene does not carry over into the next test.
    void TearDown() override { install_system_backend(nullptr); }

    // Asks only for the size of the device list, the smallest call that makes the process-wide
    // backend answer.
    static OSStatus device_list_size(UInt32& size) {
        AudioObjectPropertyAddress address{kAudioHardwarePropertyDevices,
                                           kAudioObjectPropertyScopeGlobal, 0};
        return AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &address, 0, nullptr,
                                              &size);
    }

    // Clears the variable for the whole test, so a value set in the developer's shell has no
    // influence. A test that wants a scene sets its own value on top, which ends before this one
    // does.
    ScopedEnvironmentVariable no_scene_{"QUORVEL_AUDIO_SCENE", std::nullopt};
};

// Makes three calls on a broken scene: a property query, a tap creation and an input device
// listing. All must fail, while the exact comparison of the error output proves that the message
// was printed once.
TEST_F(SystemBackendFromEnvironment, BadSceneFailsEveryCallAfterOneMessage) {
    SceneDirectory dir;
    const std::string path = dir.write_file("broken.json", R"({"pace": "fast"})");
    const ScopedEnvironmentVariable scene("QUORVEL_AUDIO_SCENE", path);
    install_system_backend(nullptr);

    // Capturing has to begin before the first call, because the message appears when the scene is
    // loaded and not when the variable is set.
    testing::internal::CaptureStderr();
    UInt32 size = 0;
    EXPECT_EQ(device_list_size(size), kAudioHardwareUnspecifiedError);
    AudioObjectID tap = 0;
    EXPECT_NE(AudioHardwareCreateProcessTap(nullptr, &tap), 0);
    auto devices = default_audio_input_host().input_devices();
    const std::string stderr_text = testing::internal::GetCapturedStderr();

    EXPECT_EQ(stderr_text, "audio scene " + path + ": `pace` must be a number\n");
    ASSERT_FALSE(devices.ok());
    // The input side reports the reason in its own error as well, where the C functions can return
    // no more than a status.
    EXPECT_THAT(devices.error().chain_text(), HasSubstr(path));
}

TEST_F(SystemBackendFromEnvironment, WithoutSceneThereAreNoDevices) {
    install_system_backend(nullptr);
    // Starts at a value that cannot be the answer, so the 0 expected below must have been written
    // by the call. The id of 5 further down serves the same purpose.
    UInt32 size = 99;
    EXPECT_EQ(device_list_size(size), 0);
    EXPECT_EQ(size, 0u);
    AudioObjectPropertyAddress address{kAudioHardwarePropertyDefaultInputDevice,
                                       kAudioObjectPropertyScopeGlobal, 0};
    AudioObjectID id = 5;
    size = sizeof(id);
    EXPECT_EQ(
        AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &size, &id), 0);
    // Having no default device is a success with the unknown object's id 0, not an error status;
    // the host turns the same state into nullopt.
    EXPECT_EQ(id, 0u);
    AudioInputHost host = default_audio_input_host();
    EXPECT_TRUE(host.input_devices()->empty());
    EXPECT_FALSE(host.default_input_device().has_value());
}

TEST_F(SystemBackendFromEnvironment, SceneFromTheEnvironmentIsServed) {
    SceneDirectory dir;
    const std::string path =
        dir.write_file("scene.json", R"({"outputDevices": [{"uid": "a"}, {"uid": "b"}]})");
    const ScopedEnvironmentVariable scene("QUORVEL_AUDIO_SCENE", path);
    install_system_backend(nullptr);
    UInt32 size = 0;
    EXPECT_EQ(device_list_size(size), 0);
    // Two devices at 4 bytes per AudioObjectID.
    EXPECT_EQ(size, 8u);
}

}  // namespace
}  // namespace quorvel::platform

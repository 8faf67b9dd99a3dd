// The host over a private sound server: the devices it lists, what it
// records from a sink and from a virtual microphone, device loss, and no
// server at all. Recordings are ended by closing the host's input, which
// releases the session (the microphone track then keeps its first header
// and is read to the end of the file).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "quorvel/common/file_io.h"
#include "quorvel/common/pcm16.h"
#include "quorvel/platform/testing/pulse_daemon.h"
#include "quorvel/platform/testing/signal_match.h"
#include "support/host_line_client.h"

namespace {

using quorvel::platform::testing_support::PrivatePulseDaemon;
using quorvel::testing_support::HostLineClient;

constexpr uint32_t RATE = 48000;
const char* const MIC_SOURCE = "quorvel_desk_mic";
const char* const MIC_NAME = "Desk Microphone";

HostLineClient::Options pulse_host(const std::string& home, const std::string& server) {
    HostLineClient::Options options;
    options.program = QUORVEL_NATIVE_HOST_PATH;
    options.extra_env = {"PULSE_SERVER=" + server, "HOME=" + home,
                         std::string("QUOR_VEL_STT_SERVER_PATH=") + QUORVEL_STT_SERVER_PATH};
    options.remove_env = {"HOME",
                          "PULSE_SERVER",
                          "QUORVEL_AUDIO_SCENE",
                          "QUOR_VEL_STT_SERVER_PATH",
                          "QUORVEL_DISABLE_SYSTEM_AUDIO_TAP",
                          "QUORVEL_DISABLE_MIC_CAPTURE"};
    return options;
}

std::string start_line(const std::string& audio_configuration) {
    return R"({"id":"s","command":"startSession","title":"Sync","startedAt":"2026-03-04T09:30:00Z",)"
           R"("transcriptionConfiguration":{"modelIdentifier":"m","modelPath":")" +
           std::string(QUORVEL_TEST_WHISPER_MODEL) + R"("})" + audio_configuration + "}";
}

// The answer to startSession, past the events before it.
std::string start_response(HostLineClient& host) {
    for (int i = 0; i < 4; ++i) {
        std::optional<std::string> line = host.read_line();
        if (!line) break;
        if (line->rfind(R"({"type":"response")", 0) == 0) return *line;
    }
    ADD_FAILURE() << "no answer to startSession";
    return "";
}

// The folder of a started recording.
std::string started_folder(HostLineClient& host) {
    const std::string line = start_response(host);
    EXPECT_NE(line.find(R"("ok":true)"), std::string::npos) << line;
    const std::string marker = R"("directoryURL":")";
    const size_t at = line.find(marker);
    if (at == std::string::npos) return "";
    const size_t begin = at + marker.size();
    return line.substr(begin, line.find('"', begin) - begin);
}

struct Track {
    uint32_t sampleRate = 0;
    std::vector<float> samples;
    double seconds() const { return sampleRate ? double(samples.size()) / sampleRate : 0.0; }
};

// A 16-bit mono track; with a data size of 0, everything after the header.
Track read_track(const std::string& path) {
    Track track;
    auto bytes = quorvel::common::read_whole_file(path);
    EXPECT_TRUE(bytes.ok()) << path;
    if (!bytes.ok() || bytes.value().size() < 44) return track;
    const std::vector<uint8_t>& data = bytes.value();
    track.sampleRate = quorvel::common::load_le_u32(data.data() + 24);
    uint32_t size = quorvel::common::load_le_u32(data.data() + 40);
    if (size == 0 || size > data.size() - 44) size = static_cast<uint32_t>(data.size() - 44);
    auto samples = quorvel::common::decode_pcm16_le(
        std::span<const uint8_t>(data.data() + 44, size & ~uint32_t{1}));
    track.samples = quorvel::platform::testing_support::pcm16_to_float(samples);
    return track;
}

class HostPulse : public ::testing::Test {
protected:
    void SetUp() override {
        if (!PrivatePulseDaemon::available()) GTEST_SKIP() << "pulseaudio is not installed";
        daemon_.emplace();
        ASSERT_TRUE(daemon_->started());
        home_ = daemon_->directory().path();
    }

    // Plays mono noise into `sink` and waits until it has been played.
    std::vector<float> play(const std::string& sink, uint32_t seed, const std::string& name) {
        std::vector<float> signal =
            quorvel::platform::testing_support::test_noise(RATE, 0.25f, seed);
        const std::string wav = daemon_->directory().write_f32_wav(name, RATE, 1, signal);
        auto player = daemon_->play(sink, wav);
        EXPECT_TRUE(player.ok());
        if (player.ok()) {
            auto status = player.value().wait();
            EXPECT_TRUE(status.ok() && status.value() == 0) << "paplay failed";
        }
        return signal;
    }

    std::optional<PrivatePulseDaemon> daemon_;
    std::string home_;
};

TEST_F(HostPulse, CapabilitiesListTheSinksAndTheVirtualMicrophoneButNoMonitor) {
    ASSERT_TRUE(
        daemon_->add_virtual_source(MIC_SOURCE, MIC_NAME, PrivatePulseDaemon::FIRST_SINK).ok());
    HostLineClient host(pulse_host(home_, daemon_->server()));
    const std::string line = host.exchange(R"({"id":"c","command":"capabilities"})").value_or("");
    EXPECT_NE(
        line.find(
            R"("microphoneInputs":[{"id":"default","name":"System Default Microphone","isDefault":true,"transport":null,"isBluetooth":false},)"
            R"({"id":"Desk Microphone","name":"Desk Microphone","isDefault":true,"transport":null,"isBluetooth":false}])"),
        std::string::npos)
        << line;
    for (const auto& [uid, name, is_default] :
         {std::tuple{PrivatePulseDaemon::FIRST_SINK, PrivatePulseDaemon::FIRST_SINK_DESCRIPTION,
                     "true"},
          std::tuple{PrivatePulseDaemon::SECOND_SINK, PrivatePulseDaemon::SECOND_SINK_DESCRIPTION,
                     "false"}}) {
        EXPECT_NE(line.find(std::string(R"({"id":")") + uid + R"(","name":")" + name +
                            R"(","isDefault":)" + is_default +
                            R"(,"transport":"other","isBluetooth":false})"),
                  std::string::npos)
            << uid << " in " << line;
    }
    EXPECT_EQ(line.find("Monitor of"), std::string::npos) << line;
    EXPECT_EQ(host.wait_exit(), 0);
}

TEST_F(HostPulse, RecordingHoldsWhatIsPlayedIntoTheChosenSinkAndHeardByTheMicrophone) {
    // The microphone hears the first sink; the system audio is the second.
    ASSERT_TRUE(
        daemon_->add_virtual_source(MIC_SOURCE, MIC_NAME, PrivatePulseDaemon::FIRST_SINK).ok());
    HostLineClient host(pulse_host(home_, daemon_->server()));
    ASSERT_TRUE(host.send_line(start_line(
        std::string(R"(,"audioConfiguration":{"systemAudioDeviceId":")") +
        PrivatePulseDaemon::SECOND_SINK + R"(","microphoneDeviceId":")" + MIC_NAME + R"("})")));
    const std::string folder = started_folder(host);
    ASSERT_FALSE(folder.empty());
    const std::vector<float> system = play(PrivatePulseDaemon::SECOND_SINK, 3, "system.wav");
    const std::vector<float> microphone = play(PrivatePulseDaemon::FIRST_SINK, 5, "mic.wav");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(host.wait_exit(), 0);

    const Track system_track = read_track(folder + "/system-track.wav");
    const Track microphone_track = read_track(folder + "/microphone-track.wav");
    ASSERT_EQ(system_track.sampleRate, RATE);
    ASSERT_EQ(microphone_track.sampleRate, RATE);
    auto system_match = quorvel::platform::testing_support::match_signal(
        system, system_track.samples, SIZE_MAX, RATE);
    auto microphone_match = quorvel::platform::testing_support::match_signal(
        microphone, microphone_track.samples, SIZE_MAX, RATE);
    std::cout << "system track (" << system_track.seconds() << " s): " << system_match.summary(RATE)
              << "\nmicrophone track (" << microphone_track.seconds()
              << " s): " << microphone_match.summary(RATE) << "\n";
    EXPECT_GT(system_match.correlation, 0.9);
    EXPECT_GT(microphone_match.correlation, 0.9);
    EXPECT_LE(system_match.dropouts, 1u);
    EXPECT_LE(microphone_match.dropouts, 1u);
    // The microphone's signal was played after the system's.
    EXPECT_GT(microphone_match.lag, system_match.lag + system.size());
    // Both tracks kept pace with the clock through their silent stretches.
    EXPECT_NEAR(system_track.seconds(), microphone_track.seconds(), 0.1);
}

TEST_F(HostPulse, UnloadingTheSinkReportsTheLossAndKeepsWhatWasRecorded) {
    // The microphone hears the sink that goes, so both recorders lose it.
    ASSERT_TRUE(
        daemon_->add_virtual_source(MIC_SOURCE, MIC_NAME, PrivatePulseDaemon::SECOND_SINK).ok());
    HostLineClient host(pulse_host(home_, daemon_->server()));
    ASSERT_TRUE(host.send_line(start_line(
        std::string(R"(,"audioConfiguration":{"systemAudioDeviceId":")") +
        PrivatePulseDaemon::SECOND_SINK + R"(","microphoneDeviceId":")" + MIC_NAME + R"("})")));
    const std::string folder = started_folder(host);
    ASSERT_FALSE(folder.empty());
    const std::vector<float> played = play(PrivatePulseDaemon::SECOND_SINK, 9, "played.wav");
    ASSERT_TRUE(
        daemon_->unload_module(*daemon_->sink_module(PrivatePulseDaemon::SECOND_SINK)).ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(host.wait_exit(), 0);
    const std::string errors = host.read_stderr();
    EXPECT_NE(errors.find("[QuorvelNativeHost] microphone input error: The requested device is no "
                          "longer available. For example, it has been unplugged.\n"),
              std::string::npos)
        << errors;
    EXPECT_NE(errors.find(std::string("system audio tap of \"") + PrivatePulseDaemon::SECOND_SINK +
                          "\" ended: The requested device is no longer available."),
              std::string::npos)
        << errors;
    for (const char* name : {"system-track.wav", "microphone-track.wav"}) {
        auto match = quorvel::platform::testing_support::match_signal(
            played, read_track(folder + "/" + name).samples, SIZE_MAX, RATE);
        EXPECT_GT(match.correlation, 0.9) << name;
    }
}

TEST(HostWithoutPulseServer, CapabilitiesHoldOnlyTheDefaultsAndStartFailsWithThePartsTexts) {
    quorvel::platform::testing_support::SceneDirectory directory;
    const std::string no_server = "unix:" + directory.path() + "/no-server-here";
    HostLineClient host(pulse_host(directory.path(), no_server));
    EXPECT_EQ(
        host.exchange(R"({"id":"c","command":"capabilities"})"),
        R"({"type":"response","id":"c","ok":true,"payload":{"capabilities":{"agentVersion":"tarn-coreaudio-host-v1",)"
        R"("captureAvailable":true,"transcriptionBackendAvailable":true,"transcriptionConfigured":false,)"
        R"("audioDevices":{"microphoneInputs":[{"id":"default","name":"System Default Microphone","isDefault":false,"transport":null,"isBluetooth":false}],)"
        R"("systemAudioOutputs":[{"id":"default","name":"System Default Output","isDefault":true,"transport":null,"isBluetooth":false}]},)"
        R"("issues":["No installed local STT model is selected."]}}})"
        "\n");
    ASSERT_TRUE(host.send_line(start_line("")));
    const std::string refused = start_response(host);
    EXPECT_NE(
        refused.find(
            R"("ok":false,"error":"AudioHardwareCreateProcessTap failed with OSStatus 1937010544")"),
        std::string::npos)
        << refused;
    EXPECT_EQ(host.wait_exit(), 0);

    // Without the system tap, the microphone is what is missing.
    quorvel::platform::testing_support::SceneDirectory second_home;
    HostLineClient::Options options = pulse_host(second_home.path(), no_server);
    options.extra_env.push_back("QUORVEL_DISABLE_SYSTEM_AUDIO_TAP=1");
    HostLineClient tapless(options);
    ASSERT_TRUE(tapless.send_line(start_line("")));
    const std::string no_microphone = start_response(tapless);
    EXPECT_NE(no_microphone.find(
                  R"("ok":false,"error":"No default microphone input device is available.")"),
              std::string::npos)
        << no_microphone;
    EXPECT_EQ(tapless.wait_exit(), 0);
}

}  // namespace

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
#include "quorvel/platform/testing/eventually.h"
#include "quorvel/platform/testing/private_sound_server.h"
#include "quorvel/platform/testing/signal_match.h"
#include "support/host_line_client.h"

namespace {

using quorvel::platform::testing_support::eventually;
using quorvel::platform::testing_support::PrivateSoundServer;
using quorvel::platform::testing_support::SoundServerKind;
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

double seconds_between(std::chrono::steady_clock::time_point from,
                       std::chrono::steady_clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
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

// Each test runs against a private PulseAudio and a private PipeWire.
class HostPulse : public ::testing::TestWithParam<SoundServerKind> {
protected:
    void SetUp() override {
        if (!PrivateSoundServer::available(GetParam())) {
            GTEST_SKIP() << quorvel::platform::testing_support::sound_server_name(GetParam())
                         << " is not installed";
        }
        sound_server_.emplace(GetParam());
        ASSERT_TRUE(sound_server_->started());
        home_ = sound_server_->directory().path();
    }

    // Plays mono noise into `sink` and waits until it has been played.
    std::vector<float> play(const std::string& sink, uint32_t seed, const std::string& name) {
        std::vector<float> signal =
            quorvel::platform::testing_support::test_noise(RATE, 0.25f, seed);
        const std::string wav = sound_server_->directory().write_f32_wav(name, RATE, 1, signal);
        auto player = sound_server_->play(sink, wav);
        EXPECT_TRUE(player.ok());
        if (player.ok()) {
            auto status = player.value().wait();
            EXPECT_TRUE(status.ok() && status.value() == 0) << "paplay failed";
        }
        return signal;
    }

    std::optional<PrivateSoundServer> sound_server_;
    std::string home_;
};

INSTANTIATE_TEST_SUITE_P(
    SoundServers, HostPulse,
    ::testing::ValuesIn(quorvel::platform::testing_support::SOUND_SERVER_KINDS),
    [](const auto& info) {
        return std::string(quorvel::platform::testing_support::sound_server_name(info.param));
    });

TEST_P(HostPulse, CapabilitiesListTheSinksAndTheVirtualMicrophoneButNoMonitor) {
    ASSERT_TRUE(
        sound_server_->add_virtual_source(MIC_SOURCE, MIC_NAME, PrivateSoundServer::FIRST_SINK)
            .ok());
    HostLineClient host(pulse_host(home_, sound_server_->server()));
    const std::string line = host.exchange(R"({"id":"c","command":"capabilities"})").value_or("");
    EXPECT_NE(
        line.find(
            R"("microphoneInputs":[{"id":"default","name":"System Default Microphone","isDefault":true,"transport":null,"isBluetooth":false},)"
            R"({"id":"Desk Microphone","name":"Desk Microphone","isDefault":true,"transport":null,"isBluetooth":false}])"),
        std::string::npos)
        << line;
    for (const auto& [uid, name, is_default] :
         {std::tuple{PrivateSoundServer::FIRST_SINK, PrivateSoundServer::FIRST_SINK_DESCRIPTION,
                     "true"},
          std::tuple{PrivateSoundServer::SECOND_SINK, PrivateSoundServer::SECOND_SINK_DESCRIPTION,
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

TEST_P(HostPulse, RecordingHoldsWhatIsPlayedIntoTheChosenSinkAndHeardByTheMicrophone) {
    // The microphone hears the first sink; the system audio is the second.
    ASSERT_TRUE(
        sound_server_->add_virtual_source(MIC_SOURCE, MIC_NAME, PrivateSoundServer::FIRST_SINK)
            .ok());
    HostLineClient host(pulse_host(home_, sound_server_->server()));
    const auto requested = std::chrono::steady_clock::now();
    ASSERT_TRUE(host.send_line(start_line(
        std::string(R"(,"audioConfiguration":{"systemAudioDeviceId":")") +
        PrivateSoundServer::SECOND_SINK + R"(","microphoneDeviceId":")" + MIC_NAME + R"("})")));
    const std::string folder = started_folder(host);
    ASSERT_FALSE(folder.empty());
    // Both recorders run once the start is answered.
    const auto started = std::chrono::steady_clock::now();
    const std::vector<float> system = play(PrivateSoundServer::SECOND_SINK, 3, "system.wav");
    const auto microphone_played_from = std::chrono::steady_clock::now();
    const std::vector<float> microphone = play(PrivateSoundServer::FIRST_SINK, 5, "mic.wav");
    const auto played = std::chrono::steady_clock::now();
    // The tracks are written as they are recorded: once each has grown by a
    // second more, all that was played is in, however late a busy machine
    // hands it on.
    const size_t system_then = read_track(folder + "/system-track.wav").samples.size();
    const size_t microphone_then = read_track(folder + "/microphone-track.wav").samples.size();
    EXPECT_TRUE(eventually([&] {
        return read_track(folder + "/system-track.wav").samples.size() >= system_then + RATE &&
               read_track(folder + "/microphone-track.wav").samples.size() >=
                   microphone_then + RATE;
    }));
    EXPECT_EQ(host.wait_exit(), 0);
    const auto ended = std::chrono::steady_clock::now();

    const Track system_track = read_track(folder + "/system-track.wav");
    const Track microphone_track = read_track(folder + "/microphone-track.wav");
    ASSERT_EQ(system_track.sampleRate, RATE);
    ASSERT_EQ(microphone_track.sampleRate, RATE);
    auto system_match = quorvel::platform::testing_support::expect_heard(
        GetParam(), system, system_track.samples, RATE);
    auto microphone_match = quorvel::platform::testing_support::expect_heard(
        GetParam(), microphone, microphone_track.samples, RATE);
    std::cout << "system track (" << system_track.seconds() << " s): " << system_match.summary(RATE)
              << "\nmicrophone track (" << microphone_track.seconds()
              << " s): " << microphone_match.summary(RATE) << "\n";
    // The microphone's signal was played after the system's. The two tracks
    // start a moment apart and each signal reaches its recorder through its
    // own path of server buffers, so the order is kept within the 0.1 s the
    // bound below allows, not to the sample.
    EXPECT_GT(microphone_match.lag + RATE / 10, system_match.lag + system.size());
    // Both tracks kept pace with the clock through their silent stretches:
    // the microphone heard nothing before its signal was played, the system
    // nothing after its own. A recorder that did not fill them would lack
    // a second. The bounds are what the clock guarantees: a signal sits no
    // earlier than it was played, each recorder ran at least from the
    // answer until the signals were in (less what a loaded server still
    // held at the stop), and no longer than the host did.
    EXPECT_GE(static_cast<double>(microphone_match.lag) / RATE,
              seconds_between(started, microphone_played_from) - 0.1);
    for (const Track* track : {&system_track, &microphone_track}) {
        EXPECT_GE(track->seconds(), seconds_between(started, played) - 0.25);
        EXPECT_LE(track->seconds(), seconds_between(requested, ended) + 0.05);
    }
}

TEST_P(HostPulse, AMicrophoneOfAnotherSampleFormatIsRecordedAsFloat) {
    // 32-bit microphones (USB microphones, audio interfaces) and 8-bit ones.
    uint32_t seed = 21;
    for (const char* format : {"s32le", "u8"}) {
        SCOPED_TRACE(format);
        const std::string source = std::string(MIC_SOURCE) + "_" + format;
        const std::string name = std::string(MIC_NAME) + " " + format;
        auto module =
            sound_server_->add_virtual_source(source, name, PrivateSoundServer::FIRST_SINK, format);
        ASSERT_TRUE(module.ok()) << module.error().chain_text();
        quorvel::platform::testing_support::SceneDirectory home;
        HostLineClient::Options options = pulse_host(home.path(), sound_server_->server());
        options.extra_env.push_back("QUORVEL_DISABLE_SYSTEM_AUDIO_TAP=1");
        HostLineClient host(options);
        ASSERT_TRUE(host.send_line(
            start_line(R"(,"audioConfiguration":{"microphoneDeviceId":")" + name + R"("})")));
        const std::string folder = started_folder(host);
        ASSERT_FALSE(folder.empty());
        const std::string track = folder + "/microphone-track.wav";
        const std::vector<float> played =
            play(PrivateSoundServer::FIRST_SINK, seed++, std::string(format) + ".wav");
        const size_t then = read_track(track).samples.size();
        EXPECT_TRUE(eventually([&] { return read_track(track).samples.size() >= then + RATE; }));
        EXPECT_EQ(host.wait_exit(), 0);
        const std::string errors = host.read_stderr();
        EXPECT_NE(errors.find("microphone input device=\"" + name +
                              "\" sampleRate=48000 channels=1 sampleFormat=F32\n"),
                  std::string::npos)
            << errors;
        auto match = quorvel::platform::testing_support::expect_heard(
            GetParam(), played, read_track(track).samples, RATE);
        std::cout << format << " microphone: " << match.summary(RATE) << "\n";
        ASSERT_TRUE(sound_server_->unload_module(module.value()).ok());
    }
}

TEST_P(HostPulse, UnloadingTheSinkReportsTheLossAndKeepsWhatWasRecorded) {
    // The microphone hears the sink that goes, and goes too: PulseAudio
    // removes a remapped source with its sink, PipeWire keeps it, so it is
    // removed here first.
    auto microphone_module =
        sound_server_->add_virtual_source(MIC_SOURCE, MIC_NAME, PrivateSoundServer::SECOND_SINK);
    ASSERT_TRUE(microphone_module.ok()) << microphone_module.error().chain_text();
    HostLineClient host(pulse_host(home_, sound_server_->server()));
    ASSERT_TRUE(host.send_line(start_line(
        std::string(R"(,"audioConfiguration":{"systemAudioDeviceId":")") +
        PrivateSoundServer::SECOND_SINK + R"(","microphoneDeviceId":")" + MIC_NAME + R"("})")));
    const std::string folder = started_folder(host);
    ASSERT_FALSE(folder.empty());
    const std::vector<float> played = play(PrivateSoundServer::SECOND_SINK, 9, "played.wav");
    // All that was played is in once both tracks have grown by a second.
    const std::vector<std::string> tracks = {folder + "/system-track.wav",
                                             folder + "/microphone-track.wav"};
    std::vector<size_t> then;
    for (const std::string& track : tracks) then.push_back(read_track(track).samples.size());
    EXPECT_TRUE(eventually([&] {
        for (size_t i = 0; i < tracks.size(); ++i) {
            if (read_track(tracks[i]).samples.size() < then[i] + RATE) return false;
        }
        return true;
    }));
    ASSERT_TRUE(sound_server_->unload_module(microphone_module.value()).ok());
    ASSERT_TRUE(
        sound_server_->unload_module(*sound_server_->sink_module(PrivateSoundServer::SECOND_SINK))
            .ok());
    const std::string microphone_lost =
        "[QuorvelNativeHost] microphone input error: The requested device is no longer "
        "available. For example, it has been unplugged.\n";
    const std::string tap_lost = std::string("system audio tap of \"") +
                                 PrivateSoundServer::SECOND_SINK +
                                 "\" ended: The requested device is no longer available.";
    // Both losses are reported while the recording runs.
    EXPECT_TRUE(host.wait_for_stderr(microphone_lost));
    EXPECT_TRUE(host.wait_for_stderr(tap_lost));
    EXPECT_EQ(host.wait_exit(), 0);
    const std::string errors = host.read_stderr();
    EXPECT_NE(errors.find(microphone_lost), std::string::npos) << errors;
    EXPECT_NE(errors.find(tap_lost), std::string::npos) << errors;
    for (const std::string& track : tracks) {
        SCOPED_TRACE(track);
        auto match = quorvel::platform::testing_support::expect_heard(
            GetParam(), played, read_track(track).samples, RATE);
        std::cout << track << ": " << match.summary(RATE) << "\n";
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
    // The log names the server that was tried and why it failed.
    const std::string errors = host.read_stderr();
    EXPECT_NE(
        errors.find("[QuorvelNativeHost] No sound server could be reached at " + no_server + ": "),
        std::string::npos)
        << errors;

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

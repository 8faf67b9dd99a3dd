// startSession, its refusals and the three queries, over scripted scenes.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/host_scene_support.h"

namespace {

using namespace quorvel::testing_support;

// Runs a real host process against scripted audio scenes, sends it JSON request lines and compares
// the answer lines, mostly as exact text, along with the files the host leaves on disk. The
// fixture first writes silent sources into its scene directory; scene_host then turns that
// directory and a scene into the host's options, so sources must exist before a host is built. A
// successful start writes three events and then its response, and a test must read those four
// lines before its next request or later answers no longer pair up. Hosts built within one test
// share the directory, which also serves as their HOME.
bool is_file(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

class HostSession : public ::testing::Test {
protected:
    // Both sources last 100 ms: 4800 / 48000 and 1600 / 16000. That is exactly one block of
    // recording_scene, whose system tap delivers 4800 frames at a time and its microphone 1600.
    void SetUp() override {
        const std::vector<float> quiet(4800, 0.0f);
        directory_.write_f32_wav("quiet.wav", 48000, 1, quiet);
        const std::vector<int16_t> mic_quiet(1600, 0);
        directory_.write_pcm16_wav("mic-quiet.wav", 16000, 1, mic_quiet);
    }
    // Holds the sources, scene.json and, because scene_host points HOME here, the meetings started
    // without a targetDirectory. GoogleTest builds a new fixture for each test, so folders made by
    // one test do not affect the names another expects.
    SceneDirectory directory_;
};

TEST_F(HostSession, StartWritesThreeEventsThenTheSameBundleAndMakesTheFolder) {
    HostLineClient host(scene_host(directory_, recording_scene("quiet.wav", "mic-quiet.wav")));
    // resume without targetDirectory records into a new folder.
    ASSERT_TRUE(host.send_line(start_line("s", R"(,"resume":true)")));
    // The reads take the lines in the order they were written, so the checks below also pin the
    // event order. The assertion after them guards the dereferences.
    const std::optional<std::string> prepared = host.read_line();
    const std::optional<std::string> starting = host.read_line();
    const std::optional<std::string> capturing = host.read_line();
    const std::optional<std::string> response = host.read_line();
    ASSERT_TRUE(prepared && starting && capturing && response);

    EXPECT_NE(prepared->find(R"({"type":"event","event":{"kind":"artifactBundlePrepared")"),
              std::string::npos)
        << *prepared;
    EXPECT_NE(starting->find(R"("state":"starting","detail":"Preparing Tarn audio capture.")"),
              std::string::npos)
        << *starting;
    EXPECT_NE(
        capturing->find(R"("state":"capturing","detail":"Tarn native capture host is live.")"),
        std::string::npos)
        << *capturing;
    // rfind with position 0 can match only at the start of the line, so this is a prefix test; the
    // event checks above search the whole line instead.
    EXPECT_EQ(response->rfind(R"({"type":"response","id":"s","ok":true,"payload":)", 0), 0u)
        << *response;
    // object_member ends at the first closing brace, which works because the bundle is a flat
    // object. The emptiness check matters: two absent bundles would both read as "" and compare
    // equal.
    const std::string bundle = object_member(*response, "artifactBundle");
    ASSERT_FALSE(bundle.empty()) << *response;
    EXPECT_EQ(object_member(*prepared, "artifactBundle"), bundle);

    // The value is taken raw up to the next quote, without undoing JSON escapes. The expected
    // prefix follows from HOME being the scene directory.
    const std::string folder = string_member(bundle, "directoryURL");
    EXPECT_EQ(folder.rfind(directory_.path() + "/Library/Application Support/Quorvel/meetings/", 0),
              0u)
        << folder;
    // The session is still recording here, so the files must exist from the start, not appear at
    // the stop. Their contents are not examined.
    for (const char* name : {"note.md", "metadata.json", "transcript.jsonl", "stt-chunks.jsonl",
                             "system-track.wav", "microphone-track.wav"}) {
        EXPECT_TRUE(is_file(folder + "/" + name)) << name;
    }

    // While recording, a second start is refused before any other check.
    EXPECT_EQ(host.exchange(R"({"id":"again","command":"startSession"})"),
              R"({"type":"response","id":"again","ok":false,)"
              R"("error":"A native capture session is already active."})"
              "\n");
    // stop_recording reads past the events of the stop, so the refusal of the second stop is the
    // next line to come.
    EXPECT_EQ(stop_recording(host, "stop"), stopped_answer("stop"));
    EXPECT_EQ(host.exchange(R"({"id":"stop2","command":"stopSession"})"),
              R"({"type":"response","id":"stop2","ok":false,)"
              R"("error":"There is no active recording session."})"
              "\n");
    // Here the host is ended by a shutdown request; the other tests go straight to wait_exit and
    // expect status 0 as well.
    EXPECT_EQ(host.exchange(R"({"id":"end","command":"shutdown"})"),
              "{\"type\":\"response\",\"id\":\"end\",\"ok\":true}\n");
    EXPECT_EQ(host.wait_exit(), 0);
}

TEST_F(HostSession, LongTitlesGiveFolderNamesThatFitWithTheirSuffix) {
    // The date prefix "2026-03-04-093000-" takes 18 characters, so the untouched title would give
    // 18 + 240 = 258, over the 255 a file name may have. The host has to shorten it.
    const std::string title(240, 'a');
    const std::string request = R"({"id":"s","command":"startSession","title":")" + title +
                                R"(","startedAt":"2026-03-04T09:30:00Z",)"
                                R"("transcriptionConfiguration":{"modelIdentifier":"m",)"
                                R"("modelPath":")" +
                                MODEL_PATH + R"("}})";
    std::vector<std::string> folders;
    // Each round starts a new host on the same directory, so the second host knows of the first
    // meeting only through what is on disk.
    for (int meeting = 0; meeting < 2; ++meeting) {
        HostLineClient host(scene_host(directory_, recording_scene("quiet.wav", "mic-quiet.wav")));
        ASSERT_TRUE(host.send_line(request));
        const std::vector<std::string> lines = read_until_response(host, "s");
        ASSERT_EQ(lines.back().rfind(R"({"type":"response","id":"s","ok":true)", 0), 0u)
            << lines.back();
        folders.push_back(string_member(lines.back(), "directoryURL"));
        // Samples in its tracks make the folder a recording the next
        // meeting of the same title and second must not take.
        const std::string track = folders.back() + "/microphone-track.wav";
        // A WAV header of 44 bytes is written before any audio, so a size above 44 means samples
        // have arrived. The wait lasts up to 3000 x 10 ms = 30 s, and running out of tries fails
        // nothing at this point.
        for (int i = 0; i < 3000 && !(is_file(track) &&
                                      std::ifstream(track).seekg(0, std::ios::end).tellg() > 44);
             ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The host is ended without stopSession, and the recorded folder must still be there for
        // the next round.
        EXPECT_EQ(host.wait_exit(), 0);
    }
    const std::string root = directory_.path() + "/Library/Application Support/Quorvel/meetings/";
    // substr throws when the path is shorter than the root, so this relies on the folder having
    // been created beneath it.
    const std::string first = folders[0].substr(root.size());
    EXPECT_EQ(first.rfind("2026-03-04-093000-aaa", 0), 0u) << first;
    // Leaves 21 bytes of room for a suffix: the name may have at most 234 bytes, of which the date
    // prefix takes 18 and the title at most 216.
    EXPECT_LE(first.size() + 21, 255u);
    // The suffix is added to the complete first name, which is not shortened again to make room
    // for it.
    EXPECT_EQ(folders[1], folders[0] + "-2");
    EXPECT_TRUE(is_file(folders[1] + "/metadata.json"));
}

// The first five requests get one step further at a time, so each error shows that the checks
// before it passed. The folder cases then use a complete request in which the path alone is at
// fault.
TEST_F(HostSession, RefusalsComeInTheirCheckOrderAndCreateNothing) {
    struct Case {
        std::string line;
        std::string error;
    };
    // Starts with a comma so it can follow another member. It names a real model, which keeps the
    // model errors out of the folder cases.
    const std::string configured =
        R"(,"transcriptionConfiguration":{"modelIdentifier":"m","modelPath":")" + MODEL_PATH +
        R"("})";
    std::vector<Case> cases = {
        {R"({"id":"r","command":"startSession","title":" \u3000 "})",
         "A recording title is required."},
        {R"({"id":"r","command":"startSession","title":"T"})",
         "A recording start date is required."},
        {R"({"id":"r","command":"startSession","title":"T","startedAt":""})",
         "Download and select a managed local STT model in Settings before starting capture."},
        {R"({"id":"r","command":"startSession","title":"T","startedAt":"",)"
         R"("transcriptionConfiguration":{"modelIdentifier":"m","modelPath":""}})",
         "The selected local STT model is missing from disk."},
        {R"({"id":"r","command":"startSession","title":"T","startedAt":"",)"
         R"("transcriptionConfiguration":{"modelIdentifier":"m","modelPath":"/no/such/model"}})",
         "The selected local STT model is missing from disk."},
    };
    // A folder path cut at a NUL would name another folder.
    const std::string stray = directory_.path() + "/stray";
    // Both values of resume are tried because a target folder must be refused whether it would be
    // created or continued.
    for (const char* resume : {"false", "true"}) {
        cases.push_back({R"({"id":"r","command":"startSession","title":"T","startedAt":"",)"
                         R"("targetDirectory":")" +
                             stray + R"(\u0000/meeting","resume":)" + resume + configured + "}",
                         "The target directory path contains a NUL character."});
        // An empty path would be the host's own working folder.
        cases.push_back({R"({"id":"r","command":"startSession","title":"T","startedAt":"",)"
                         R"("targetDirectory":"","resume":)" +
                             std::string(resume) + configured + "}",
                         "The target directory path is empty."});
    }
    // One host answers the whole list, so a refusal must leave it ready for the next request. The
    // scene itself is valid, which rules out audio errors.
    HostLineClient host(scene_host(directory_, recording_scene("quiet.wav", "mic-quiet.wav")));
    for (const Case& c : cases) {
        EXPECT_EQ(host.exchange(c.line),
                  R"({"type":"response","id":"r","ok":false,"error":")" + c.error + "\"}\n")
            << c.line;
    }
    // A successful stat would mean a folder was made. Library would appear under HOME for a
    // default meeting folder, and stray is what remains of the target path when it is cut at the
    // NUL.
    struct stat status {};
    EXPECT_NE(::stat((directory_.path() + "/Library").c_str(), &status), 0);
    EXPECT_NE(::stat(stray.c_str(), &status), 0);
    EXPECT_EQ(host.wait_exit(), 0);
}

// The failure comes after the bundle and starting events have been written, so the host has to
// undo a start that is half done. The second start reuses the same host and the same folder, which
// shows that neither was left occupied.
TEST_F(HostSession, MicrophoneThatCannotOpenStopsTheSystemRecorderAndALaterStartWorks) {
    HostLineClient host(scene_host(directory_, recording_scene("quiet.wav", "mic-quiet.wav")));
    const std::string folder = directory_.path() + "/meeting";
    const std::string target = R"(,"targetDirectory":")" + folder + "\"";
    // The scene offers just "Desk Microphone", so this device id matches nothing.
    ASSERT_TRUE(host.send_line(
        start_line("bad", target + R"(,"audioConfiguration":{"microphoneDeviceId":"Gone Mic"})")));
    ASSERT_TRUE(host.read_line());  // artifactBundlePrepared
    ASSERT_TRUE(host.read_line());  // starting
    // The refusal stands where a successful start would write its capturing event.
    EXPECT_EQ(host.read_line(),
              R"({"type":"response","id":"bad","ok":false,)"
              R"("error":"Selected microphone input device is unavailable: Gone Mic"})"
              "\n");
    // The failed start took back what it made: the folder did not exist.
    struct stat status {};
    EXPECT_NE(::stat(folder.c_str(), &status), 0);

    ASSERT_TRUE(host.send_line(start_line("good", target)));
    std::optional<std::string> line;
    // Three events and the response; only the last line is kept for the check.
    for (int i = 0; i < 4; ++i) line = host.read_line();
    ASSERT_TRUE(line);
    EXPECT_EQ(line->rfind(R"({"type":"response","id":"good","ok":true,)", 0), 0u) << *line;
    EXPECT_EQ(stop_recording(host, "stop"), stopped_answer("stop"));
    EXPECT_EQ(host.wait_exit(), 0);
}

// A tap whose format reports 0 Hz is recorded at 48 kHz, and its live
// transcriber cuts the same one-second chunks of 48,000 samples.
TEST_F(HostSession, ATapReportingNoRateIsTranscribedLiveAtTheTracksRate) {
    // 72000 samples at 48 kHz are 1.5 s: one whole chunk and a half one.
    directory_.write_f32_wav("second-and-a-half.wav", 48000, 1, std::vector<float>(72000, 0.0f));
    // The scene is spelled out because recording_scene has a fixed tap rate of 48000, and this
    // test needs 0.
    HostLineClient host(scene_host(directory_, R"({"pace": 0,
      "systemAudio": {"source": "second-and-a-half.wav", "sampleRate": 0, "channels": 1,
                      "format": "F32", "formatId": "lpcm", "bytesPerFrame": 4,
                      "framesPerCycle": 4800, "afterEnd": "stop"},
      "defaultInput": "Desk Microphone",
      "inputDevices": [{"name": "Desk Microphone", "format": "I16", "sampleRate": 16000,
                        "channels": 1, "source": "mic-quiet.wav", "afterEnd": "stop"}]})"));
    const std::string folder = directory_.path() + "/meeting";
    ASSERT_TRUE(host.send_line(start_line("s", R"(,"targetDirectory":")" + folder + "\"")));
    // When the host ends early, the last element is an empty line, so the prefix test fails
    // without reading past the vector.
    EXPECT_EQ(
        read_until_response(host, "s").back().rfind(R"({"type":"response","id":"s","ok":true)", 0),
        0u);
    // Waits up to 30 s until the track holds the whole source: 44 header bytes plus 72000 samples
    // of 2 bytes, 144044 in total. Stopping earlier could cut the recording short and change the
    // sample counts checked below.
    for (int i = 0; i < 3000; ++i) {
        struct stat status {};
        if (::stat((folder + "/system-track.wav").c_str(), &status) == 0 &&
            status.st_size >= 44 + 2 * 72000)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The stop sends the last half second after the first whole chunk.
    EXPECT_EQ(stop_recording(host, "stop"), stopped_answer("stop"));
    EXPECT_EQ(host.wait_exit(), 0);

    // Read after the host has exited, so no line can still be on its way.
    std::ifstream ledger(folder + "/stt-chunks.jsonl");
    std::vector<std::string> system_lines;
    // The ledger also takes lines of other sources and states; the counts below concern completed
    // system chunks.
    for (std::string line; std::getline(ledger, line);) {
        if (line.find(R"("source":"system")") != std::string::npos &&
            line.find(R"("status":"completed")") != std::string::npos)
            system_lines.push_back(line);
    }
    // An assertion rather than an expectation, because the pairs below index both elements.
    ASSERT_EQ(system_lines.size(), 2u);
    // The first chunk ends at 1.0 s with 48000 samples; the second runs from 1.0 to 1.5 s with the
    // remaining 72000 - 48000 = 24000. The comma in each expected text ends the number, so 1.0
    // cannot match 1.05.
    for (const auto& [line, expected] : std::vector<std::pair<std::string, std::string>>{
             {system_lines[0], R"("endTimeSeconds":1.0,)"},
             {system_lines[0], R"("sampleCount":48000,)"},
             {system_lines[1], R"("endTimeSeconds":1.5,)"},
             {system_lines[1], R"("sampleCount":24000,)"},
             {system_lines[1], R"("startTimeSeconds":1.0,)"}}) {
        EXPECT_NE(line.find(expected), std::string::npos) << line;
    }
}

// Polls audioLevel until it answers something but 0.0; returns that line.
std::string first_loud_level(HostLineClient& host) {
    // A steady clock keeps the 20 s limit independent of changes to the system time. On timeout
    // the last quiet answer is returned, and the caller's comparison then fails showing it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string line;
    while (std::chrono::steady_clock::now() < deadline) {
        // A host that no longer answers gives "", which lacks the quiet marker and so ends the
        // polling at once.
        line = host.exchange(R"({"id":"l","command":"audioLevel"})").value_or("");
        if (line.find(R"("audioLevel":0.0})") == std::string::npos) return line;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return line;
}

// Takes the level as text, so the comparison covers how the host prints the number as well as its
// value.
std::string level_answer(const std::string& level) {
    return R"({"type":"response","id":"l","ok":true,"payload":{"audioLevel":)" + level + "}}\n";
}

// One side is loud and the other silent, in turn, so a host that looked at a single source would
// fail one of the cases.
TEST_F(HostSession, AudioLevelTakesTheLargerPeakOnceAndDrainIsEmptyWithoutSpeech) {
    struct Case {
        std::string name;
        bool microphone_loud;  // otherwise the system source is loud
        std::string level;
    };
    // The microphone level is 16384 / 32767 = 0.50001526; dividing by 32768 would give 0.5 and
    // fail.
    const std::vector<Case> cases = {
        {"microphone at 16384", true, "0.50001526"},
        {"system at full scale", false, "1.0"},
    };
    // Constant samples filling a single block give one peak per source. The system samples are
    // -1.0, so the expected 1.0 also shows that the peak is taken by magnitude.
    directory_.write_pcm16_wav("mic-half.wav", 16000, 1, std::vector<int16_t>(1600, 16384));
    directory_.write_f32_wav("system-full.wav", 48000, 1, std::vector<float>(4800, -1.0f));

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostLineClient host(scene_host(
            directory_, recording_scene(c.microphone_loud ? "quiet.wav" : "system-full.wav",
                                        c.microphone_loud ? "mic-half.wav" : "mic-quiet.wav")));
        // Without a session the query still succeeds and reports silence.
        EXPECT_EQ(host.exchange(R"({"id":"l","command":"audioLevel"})"), level_answer("0.0"));
        ASSERT_TRUE(host.send_line(start_line("s", "")));
        // Takes the three events and the response off the output, so the next exchange reads its
        // own answer.
        for (int i = 0; i < 4; ++i) ASSERT_TRUE(host.read_line());
        EXPECT_EQ(first_loud_level(host), level_answer(c.level));
        // Each source plays once, so the level falls back to 0.0 once read.
        std::string line;
        // Allows up to 1500 x 20 ms = 30 s for the level to fall. The line of the last try stays
        // in place for the check after the loop.
        for (int i = 0; i < 1500; ++i) {
            line = host.exchange(R"({"id":"l","command":"audioLevel"})").value_or("");
            if (line == level_answer("0.0")) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(line, level_answer("0.0"));
        // Asked twice to show that an empty drain is a normal answer that can be repeated, with
        // its own id each time.
        for (const char* id : {"d1", "d2"}) {
            EXPECT_EQ(host.exchange(R"({"id":")" + std::string(id) +
                                    R"(","command":"drainLiveTranscript"})"),
                      R"({"type":"response","id":")" + std::string(id) +
                          R"(","ok":true,"payload":{"liveSegments":[],"provisionalSegments":[]}})"
                          "\n");
        }
        EXPECT_EQ(stop_recording(host, "stop"), stopped_answer("stop"));
        // The level is 0.0 again once the session is over, and the query is not refused.
        EXPECT_EQ(host.exchange(R"({"id":"l","command":"audioLevel"})"), level_answer("0.0"));
        EXPECT_EQ(host.wait_exit(), 0);
    }
}

// The configuration is either empty or starts with a comma, as it is placed right after the
// command member.
std::string capabilities_line(const std::string& configuration) {
    return R"({"id":"c","command":"capabilities")" + configuration + "}";
}

TEST_F(HostSession, CapabilitiesReportModelIssuesAndDistinctDevices) {
    // The inputs carry no transport, so Bluetooth must be told from the name, whatever its letter
    // case. Repeated ids keep their first entry: "Second Speakers" and the second "Desk
    // Microphone" drop out. So do devices called "default", an id the host uses for its own entry,
    // and the input with a null name.
    const std::string scene = R"({
      "defaultOutput": "Speakers",
      "outputDevices": [
        {"uid": "Speakers", "name": "Built-in Speakers", "transport": "bltn", "outputStreams": 2},
        {"uid": "default", "name": "Impostor", "transport": "bltn", "outputStreams": 2},
        {"uid": "Speakers", "name": "Second Speakers", "transport": "usb ", "outputStreams": 2}
      ],
      "defaultInput": "Desk Microphone",
      "inputDevices": [
        {"name": "Desk Microphone", "format": "F32", "sampleRate": 48000, "channels": 1},
        {"name": "Ana's AirPods Pro", "format": "F32", "sampleRate": 48000, "channels": 1},
        {"name": "H\u00c9ADSET BlueTooth", "format": "F32", "sampleRate": 48000, "channels": 1},
        {"name": "Desk Microphone", "format": "I16", "sampleRate": 16000, "channels": 1},
        {"name": "default", "format": "F32", "sampleRate": 48000, "channels": 1},
        {"name": null, "format": "F32", "sampleRate": 48000, "channels": 1}
      ]})";
    HostLineClient host(scene_host(directory_, scene));
    // The host writes É as the UTF-8 bytes C3 89, although the scene gives it as a JSON escape.
    // The literal is split after \x89 because the A and D of "ADSET" are hex digits and would be
    // read as part of the escape.
    const std::string devices =
        R"("audioDevices":{"microphoneInputs":[)"
        R"({"id":"default","name":"System Default Microphone","isDefault":true,"transport":null,"isBluetooth":false},)"
        R"({"id":"Desk Microphone","name":"Desk Microphone","isDefault":true,"transport":null,"isBluetooth":false},)"
        R"({"id":"Ana's AirPods Pro","name":"Ana's AirPods Pro","isDefault":false,"transport":"bluetooth","isBluetooth":true},)"
        "{\"id\":\"H\xC3\x89"
        R"(ADSET BlueTooth","name":"H)"
        "\xC3\x89"
        R"(ADSET BlueTooth","isDefault":false,"transport":"bluetooth","isBluetooth":true}],)"
        R"("systemAudioOutputs":[)"
        R"({"id":"default","name":"System Default Output","isDefault":true,"transport":null,"isBluetooth":false},)"
        R"({"id":"Speakers","name":"Built-in Speakers","isDefault":true,"transport":"built-in","isBluetooth":false}]})";
    struct Case {
        std::string configuration;
        bool configured;
        std::string issues;
    };
    // An empty model path counts here as no model selected, whereas startSession reports the same
    // path as missing from disk. Any existing path is enough to count as configured, as the
    // directory in the last case shows.
    const std::vector<Case> cases = {
        {"", false, R"(["No installed local STT model is selected."])"},
        {R"(,"transcriptionConfiguration":{"modelIdentifier":"m","modelPath":""})", false,
         R"(["No installed local STT model is selected."])"},
        {R"(,"transcriptionConfiguration":{"modelIdentifier":"m","modelPath":"/no/such"})", false,
         R"(["The selected local STT model is missing from disk."])"},
        // A directory has status too.
        {R"(,"transcriptionConfiguration":{"modelIdentifier":"m","modelPath":")" +
             directory_.path() + R"("})",
         true, "[]"},
    };
    // The device lists are the same in each answer, and a model issue leaves captureAvailable and
    // transcriptionBackendAvailable true.
    for (const Case& c : cases) {
        EXPECT_EQ(host.exchange(capabilities_line(c.configuration)),
                  R"({"type":"response","id":"c","ok":true,"payload":{"capabilities":{)"
                  R"("agentVersion":"tarn-coreaudio-host-v1","captureAvailable":true,)"
                  R"("transcriptionBackendAvailable":true,"transcriptionConfigured":)" +
                      std::string(c.configured ? "true" : "false") + "," + devices +
                      R"(,"issues":)" + c.issues + "}}}\n")
            << c.configuration;
    }
    EXPECT_EQ(host.wait_exit(), 0);
}

TEST_F(HostSession, CapabilitiesWithoutADefaultInputMarkNoMicrophoneDefault) {
    // With a null default input the "default" entry is still listed first, but neither it nor the
    // named microphone is marked as default.
    HostLineClient host(scene_host(directory_, R"({"defaultInput": null, "inputDevices": [
        {"name": "Desk Microphone", "format": "F32", "sampleRate": 48000, "channels": 1}]})"));
    const std::string line = host.exchange(capabilities_line("")).value_or("");
    // The expected text stops after the second isDefault, so the output devices and the issues are
    // left out of this check.
    EXPECT_NE(line.find(R"("microphoneInputs":[)"
                        R"({"id":"default","name":"System Default Microphone","isDefault":false,)"
                        R"("transport":null,"isBluetooth":false},)"
                        R"({"id":"Desk Microphone","name":"Desk Microphone","isDefault":false,)"),
              std::string::npos)
        << line;
    EXPECT_EQ(host.wait_exit(), 0);
}

}  // namespace

#pragma once

// Scene-driven hosts for the process tests: the scene file, the request
// lines of a recording and small readers of answer lines.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "quorvel/platform/testing/scene_files.h"
#include "support/host_line_client.h"

namespace quorvel::testing_support {

using platform::testing_support::SceneDirectory;

inline const std::string MODEL_PATH = QUORVEL_TEST_WHISPER_MODEL;

// A host whose audio comes from `scene_json` (written beside its sources)
// and whose meetings go under the scene directory.
inline HostLineClient::Options scene_host(const SceneDirectory& directory,
                                          const std::string& scene_json) {
    HostLineClient::Options options;
    options.program = QUORVEL_NATIVE_HOST_PATH;
    const std::string scene = directory.write_file("scene.json", scene_json);
    // The build's afconvert sits beside the host.
    const std::string program = QUORVEL_NATIVE_HOST_PATH;
    const char* inherited_path = std::getenv("PATH");
    options.extra_env = {"QUORVEL_AUDIO_SCENE=" + scene, "HOME=" + directory.path(),
                         std::string("QUOR_VEL_STT_SERVER_PATH=") + QUORVEL_STT_SERVER_PATH,
                         "PATH=" + program.substr(0, program.rfind('/')) + ":" +
                             (inherited_path ? inherited_path : "/usr/bin:/bin")};
    options.remove_env = {"HOME", "QUORVEL_AUDIO_SCENE", "QUOR_VEL_STT_SERVER_PATH",
                          "QUORVEL_DISABLE_SYSTEM_AUDIO_TAP", "QUORVEL_DISABLE_MIC_CAPTURE"};
    return options;
}

// Writes the sources of `recording_scene("far.wav", "near.wav")` from
// `speech` (16 kHz, at least 6 s): its first 2 s are the system audio and
// the 2 s from its 4th second the microphone's, which are returned.
inline std::vector<int16_t> write_speech_sources(const SceneDirectory& directory,
                                                 const std::vector<int16_t>& speech) {
    directory.write_pcm16_wav("far.wav", 16000, 1,
                              std::vector<int16_t>(speech.begin(), speech.begin() + 32000));
    std::vector<int16_t> near(speech.begin() + 64000, speech.begin() + 96000);
    directory.write_pcm16_wav("near.wav", 16000, 1, near);
    return near;
}

// A scene with one microphone and the system tap, each playing its own
// source once, at `pace` (0: as fast as the callbacks return), in blocks of
// 100 ms: a few seconds fit the live queues whole, however fast they come.
// `microphone_members` and `scene_members` are added to the microphone's
// object and to the scene (each starting with a comma).
inline std::string recording_scene(const std::string& system_source,
                                   const std::string& microphone_source, double pace = 0,
                                   const std::string& microphone_members = "",
                                   const std::string& scene_members = "") {
    return R"({"pace": )" + std::to_string(pace) + R"(,
      "systemAudio": {"source": ")" +
           system_source + R"(", "sampleRate": 48000, "channels": 1, "format": "F32",
                      "formatId": "lpcm", "bytesPerFrame": 4, "framesPerCycle": 4800,
                      "afterEnd": "stop"},
      "defaultInput": "Desk Microphone",
      "inputDevices": [{"name": "Desk Microphone", "format": "I16", "sampleRate": 16000,
                        "channels": 1, "source": ")" +
           microphone_source + R"(", "framesPerBuffer": 1600, "afterEnd": "stop")" +
           microphone_members + "}]" + scene_members + "}";
}

inline std::string start_line(const std::string& id, const std::string& extra_members) {
    return R"({"id":")" + id +
           R"(","command":"startSession","title":" Weekly Sync ","startedAt":"2026-03-04T09:30:00Z",)"
           R"("transcriptionConfiguration":{"modelIdentifier":"m","modelPath":")" +
           MODEL_PATH + R"("})" + extra_members + "}";
}

// The text of `"key":{...}` (a flat object) in `line`.
inline std::string object_member(const std::string& line, const std::string& key) {
    const size_t at = line.find("\"" + key + "\":{");
    if (at == std::string::npos) return "";
    return line.substr(at, line.find('}', at) - at + 1);
}

inline std::string string_member(const std::string& line, const std::string& key) {
    const std::string marker = "\"" + key + "\":\"";
    const size_t at = line.find(marker);
    if (at == std::string::npos) return "";
    const size_t begin = at + marker.size();
    return line.substr(begin, line.find('"', begin) - begin);
}

// The lines the host writes up to and including the response to `id`;
// the last one is empty when the output ended or timed out first.
inline std::vector<std::string> read_until_response(HostLineClient& host, const std::string& id) {
    const std::string prefix = R"({"type":"response","id":")" + id + "\"";
    std::vector<std::string> lines;
    while (std::optional<std::string> line = host.read_line()) {
        lines.push_back(*line);
        if (line->rfind(prefix, 0) == 0) return lines;
    }
    lines.emplace_back();
    return lines;
}

// Sends stopSession and reads the events of the stop; returns the response.
inline std::string stop_recording(HostLineClient& host, const std::string& id) {
    if (!host.send_line(R"({"id":")" + id + R"(","command":"stopSession"})")) return "";
    return read_until_response(host, id).back();
}

inline std::string stopped_answer(const std::string& id) {
    return R"({"type":"response","id":")" + id +
           R"(","ok":true})"
           "\n";
}

}  // namespace quorvel::testing_support

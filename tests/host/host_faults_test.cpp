// Faults around a recording: what was recorded survives on disk, the
// application gets an answer, and nothing hangs.

#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/host_scene_support.h"
#include "host/meeting_files_support.h"

namespace quorvel::testing_support {
namespace {

const std::string JFK_WAV = QUORVEL_DEPS_DIR "/whisper.cpp/bindings/go/samples/jfk.wav";
const std::string NO_SESSION_ANSWER =
    R"({"type":"response","id":"again","ok":false,"error":"There is no active recording session."})"
    "\n";

class HostFaults : public ::testing::Test {
protected:
    void SetUp() override {
        const std::vector<int16_t> jfk = wav_samples(JFK_WAV);
        ASSERT_GT(jfk.size(), 16000u * 8) << JFK_WAV;
        // Three seconds of a steady tone: recorded like speech, but with
        // nothing for the voice detector, so stops do not wait on
        // recognition.
        tone_.resize(48000);
        for (size_t i = 0; i < tone_.size(); ++i)
            tone_[i] =
                static_cast<int16_t>(8000.0 * std::sin(2.0 * M_PI * 440.0 * double(i) / 16000.0));
        directory_.write_pcm16_wav("tone.wav", 16000, 1, tone_);
        directory_.write_pcm16_wav("long.wav", 16000, 1, jfk);
    }

    std::string folder() const { return directory_.path() + "/meeting"; }

    std::string start_line_into_folder(const std::string& model_path = MODEL_PATH) const {
        return R"({"id":"s","command":"startSession","title":"Weekly Sync",)"
               R"("startedAt":"2026-03-04T09:30:00Z","targetDirectory":")" +
               folder() +
               R"(","transcriptionConfiguration":{"modelIdentifier":"m",)"
               R"("modelPath":")" +
               model_path + R"(","speakerLabelingMode":"disabled"}})";
    }

    // The answer to startSession, after its events.
    std::string start(HostLineClient& host, const std::string& model_path = MODEL_PATH) {
        if (!host.send_line(start_line_into_folder(model_path))) return "";
        return read_until_response(host, "s").back();
    }

    void wait_for_file_size(const std::string& path, size_t bytes) {
        for (int i = 0; i < 3000; ++i) {
            struct stat status {};
            if (::stat(path.c_str(), &status) == 0 && size_t(status.st_size) >= bytes) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << path << " never reached " << bytes << " bytes";
    }

    SceneDirectory directory_;
    std::vector<int16_t> tone_;
};

std::string set_env(std::vector<std::string>& env, const std::string& name,
                    const std::string& value) {
    for (std::string& entry : env) {
        if (entry.rfind(name + "=", 0) == 0) return entry = name + "=" + value;
    }
    env.push_back(name + "=" + value);
    return env.back();
}

TEST_F(HostFaults, BrokenAfconvertLeavesTheMixCopiedAsTheRecording) {
    struct Case {
        const char* name;
        const char* script;  // empty: no afconvert on the search path
    };
    const std::vector<Case> cases = {
        {"missing", ""},
        {"exits 1", "#!/bin/sh\nexit 1\n"},
        {"killed", "#!/bin/sh\nkill -9 $$\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(folder());
        const std::string bin = directory_.path() + "/bin-" + std::to_string(&c - cases.data());
        std::filesystem::create_directories(bin);
        if (*c.script) {
            const std::string path = bin + "/afconvert";
            directory_.write_file("afconvert.sh", c.script);
            std::filesystem::copy_file(directory_.path() + "/afconvert.sh", path,
                                       std::filesystem::copy_options::overwrite_existing);
            ::chmod(path.c_str(), 0755);
        }
        HostLineClient::Options options =
            scene_host(directory_, recording_scene("tone.wav", "tone.wav"));
        set_env(options.extra_env, "PATH", bin + ":/usr/bin:/bin");
        options.read_timeout_ms = 240'000;
        HostLineClient host(options);
        ASSERT_EQ(start(host).rfind(R"({"type":"response","id":"s","ok":true)", 0), 0u);
        wait_for_file_size(folder() + "/microphone-track.wav", 44 + 2 * tone_.size());
        EXPECT_EQ(stop_recording(host, "stop"), stopped_answer("stop"));
        EXPECT_EQ(read_text(folder() + "/recording.mp3"),
                  read_text(folder() + "/capture-temp.wav"));
        EXPECT_EQ(host.wait_exit(), 0);
    }
}

TEST_F(HostFaults, FullDiskKeepsWhatFittedAndTheStopAnswers) {
    HostLineClient::Options options =
        scene_host(directory_, recording_scene("tone.wav", "tone.wav"));
    // 512 blocks of 512 bytes: the 16 kHz microphone track (96 KB) fits,
    // the 48 kHz system track (288 KB) does not. The limit's signal is left
    // at its default: the host itself must take it as a failed write.
    options.args = {"-c", "ulimit -f 512; exec \"$0\"", options.program};
    options.program = "/bin/sh";
    options.read_timeout_ms = 240'000;
    HostLineClient host(options);
    ASSERT_EQ(start(host).rfind(R"({"type":"response","id":"s","ok":true)", 0), 0u);
    wait_for_file_size(folder() + "/microphone-track.wav", 44 + 2 * tone_.size());
    // A block that does not fit whole may be cut.
    wait_for_file_size(folder() + "/system-track.wav", 512 * 512 - 9600);
    EXPECT_TRUE(host.wait_for_stderr("could not write to track " + folder() + "/system-track.wav"))
        << host.read_stderr();
    // The system track stops growing at the limit, so what the scene has
    // delivered shows in the live ledger: its third second queued means
    // all three were handed over (the stop then waits for the block in
    // hand before it counts).
    const auto third_system_second_queued = [&] {
        std::istringstream ledger(read_text(folder() + "/stt-chunks.jsonl"));
        for (std::string line; std::getline(ledger, line);) {
            if (string_member(line, "source") == "system" &&
                line.find(R"("chunkIndex":2,)") != std::string::npos)
                return true;
        }
        return false;
    };
    for (int i = 0; i < 12000 && !third_system_second_queued(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(third_system_second_queued()) << read_text(folder() + "/stt-chunks.jsonl");
    ASSERT_TRUE(host.send_line(R"({"id":"stop","command":"stopSession"})"));
    const std::vector<std::string> lines = read_until_response(host, "stop");
    // The limit also refuses the mix, so the stop itself may fail; either
    // way it answers.
    EXPECT_EQ(lines.back().rfind(R"({"type":"response","id":"stop",)", 0), 0u) << lines.back();
    EXPECT_EQ(stop_recording(host, "again"), NO_SESSION_ANSWER);
    EXPECT_EQ(host.wait_exit(), 0);
    // The write failure is told once, when it happens.
    const std::string errors = host.read_stderr();
    EXPECT_EQ(errors.find("could not write to track"), errors.rfind("could not write to track"))
        << errors;

    expect_final_header(folder() + "/microphone-track.wav");
    EXPECT_EQ(wav_samples(folder() + "/microphone-track.wav"), tone_);
    expect_final_header(folder() + "/system-track.wav");
    const std::vector<int16_t> system = wav_samples(folder() + "/system-track.wav");
    EXPECT_GE(system.size(), (512 * 512 - 44 - 9600) / 2);
    EXPECT_LE(system.size(), (512 * 512 - 44) / 2);

    // The stop says that the recording is incomplete, and how much of each
    // source is missing.
    const auto degraded = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find(R"("state":"degraded")") != std::string::npos;
    });
    ASSERT_NE(degraded, lines.end());
    const std::string detail = string_member(*degraded, "detail");
    const std::string lead = "Part of the recording could not be written to disk: ";
    ASSERT_EQ(detail.rfind(lead, 0), 0u) << detail;
    // Three seconds were delivered; what the track lacks is what failed.
    EXPECT_EQ(std::stoul(detail.substr(lead.size())) + system.size(), 48000u * 3) << detail;
    EXPECT_NE(detail.find(" system audio samples and 0 microphone samples are missing from "
                          "their tracks or silent in them."),
              std::string::npos)
        << detail;
}

TEST_F(HostFaults, LostMicrophoneKeepsItsFirstSecondAndTheStopCompletes) {
    HostLineClient::Options options = scene_host(
        directory_, recording_scene("tone.wav", "tone.wav", 0, R"(, "lostAfterSeconds": 1.0)"));
    options.read_timeout_ms = 240'000;
    HostLineClient host(options);
    ASSERT_EQ(start(host).rfind(R"({"type":"response","id":"s","ok":true)", 0), 0u);
    wait_for_file_size(folder() + "/system-track.wav", 44 + 2 * 3 * tone_.size());
    EXPECT_EQ(stop_recording(host, "stop"), stopped_answer("stop"));
    host.close_input();
    EXPECT_EQ(host.wait_exit(), 0);
    EXPECT_NE(host.read_stderr().find("[QuorvelNativeHost] microphone input error: The requested "
                                      "device is no longer available."),
              std::string::npos);
    const std::vector<int16_t> microphone = wav_samples(folder() + "/microphone-track.wav");
    EXPECT_EQ(microphone, std::vector<int16_t>(tone_.begin(), tone_.begin() + 16000));
}

// Each way the loop ends with a recording still running: the session is
// released without the stop, and both tracks get their final headers, so
// that any WAV reader sees what they hold.
TEST_F(HostFaults, RecordingsReleasedWithoutTheStopLeaveTracksWithFinalHeaders) {
    enum class Ending { OutputClosedThenStop, EndOfInput, BytesThatAreNotUtf8 };
    struct Case {
        const char* name;
        Ending ending;
        int exit_code;
    };
    for (const Case& c : {Case{"output closed, then stopSession", Ending::OutputClosedThenStop, 1},
                          Case{"end of input while recording", Ending::EndOfInput, 0},
                          Case{"bytes that are not UTF-8", Ending::BytesThatAreNotUtf8, 1}}) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(folder());
        HostLineClient host(scene_host(directory_, recording_scene("tone.wav", "tone.wav")));
        ASSERT_EQ(start(host).rfind(R"({"type":"response","id":"s","ok":true)", 0), 0u);
        wait_for_file_size(folder() + "/microphone-track.wav", 44 + 2 * tone_.size());
        wait_for_file_size(folder() + "/system-track.wav", 44 + 6 * tone_.size());
        if (c.ending == Ending::OutputClosedThenStop) {
            host.close_output();
            ASSERT_TRUE(host.send_line(R"({"id":"stop","command":"stopSession"})"));
        } else if (c.ending == Ending::BytesThatAreNotUtf8) {
            ASSERT_TRUE(host.send_raw("\xff\xfe\n"));
        }
        EXPECT_EQ(host.wait_exit(), c.exit_code);
        for (const char* track : {"/microphone-track.wav", "/system-track.wav"}) {
            SCOPED_TRACE(track);
            expect_final_header(folder() + track);
        }
        EXPECT_EQ(wav_samples(folder() + "/microphone-track.wav"), tone_);
        EXPECT_EQ(wav_samples(folder() + "/system-track.wav").size(), 3 * tone_.size());
    }
}

// The exit status of a host that ends while its input is still open,
// waited for `limit` at most (it stays to be reaped): nothing when it is
// still running then.
std::optional<int> exit_with_input_open(HostLineClient& host, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        siginfo_t info{};
        if (::waitid(P_PID, id_t(host.pid()), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
            return std::nullopt;
        if (info.si_pid == host.pid()) {
            return info.si_code == CLD_EXITED ? info.si_status : -info.si_status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

// The signals a desktop ends its children with end a recording as the end
// of input does: the session is released (both tracks with their final
// headers, the servers ended) and the host exits with status 0.
TEST_F(HostFaults, TerminationSignalsReleaseTheRecordingThenTheHostExits) {
    for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal_number));
        std::filesystem::remove_all(folder());
        HostLineClient host(scene_host(directory_, recording_scene("tone.wav", "tone.wav")));
        ASSERT_EQ(start(host).rfind(R"({"type":"response","id":"s","ok":true)", 0), 0u);
        wait_for_file_size(folder() + "/microphone-track.wav", 44 + 2 * tone_.size());
        wait_for_file_size(folder() + "/system-track.wav", 44 + 6 * tone_.size());
        for (int i = 0; i < 3000 && running_child_pids(host.pid()).size() < 2; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const std::vector<pid_t> servers = running_child_pids(host.pid());
        EXPECT_EQ(servers.size(), 2u);

        ASSERT_EQ(::kill(host.pid(), signal_number), 0);
        EXPECT_EQ(exit_with_input_open(host, std::chrono::seconds(30)), std::optional<int>(0));
        EXPECT_EQ(host.wait_exit(), 0);
        for (const pid_t pid : servers)
            EXPECT_NE(::kill(pid, 0), 0) << "server " << pid << " outlived the host";
        for (const char* track : {"/microphone-track.wav", "/system-track.wav"}) {
            SCOPED_TRACE(track);
            expect_final_header(folder() + track);
        }
        EXPECT_EQ(wav_samples(folder() + "/microphone-track.wav"), tone_);
        EXPECT_EQ(wav_samples(folder() + "/system-track.wav").size(), 3 * tone_.size());
        // Released, not finalized.
        EXPECT_EQ(read_text(folder() + "/transcript.jsonl"), "");
    }
}

// A signal that comes while a stop runs lets the stop finish, answer and
// write the meeting's files; the host exits after it.
TEST_F(HostFaults, TerminationSignalDuringAStopLetsItFinish) {
    HostLineClient::Options options =
        scene_host(directory_, recording_scene("tone.wav", "tone.wav"));
    options.read_timeout_ms = 240'000;
    HostLineClient host(options);
    ASSERT_EQ(start(host).rfind(R"({"type":"response","id":"s","ok":true)", 0), 0u);
    wait_for_file_size(folder() + "/microphone-track.wav", 44 + 2 * tone_.size());
    ASSERT_TRUE(host.send_line(R"({"id":"stop","command":"stopSession"})"));
    const std::optional<std::string> stopping = host.read_line();
    ASSERT_TRUE(stopping);
    EXPECT_EQ(describe(*stopping), "stopping: Stopping Tarn capture and finalizing.");
    ASSERT_EQ(::kill(host.pid(), SIGTERM), 0);
    EXPECT_EQ(read_until_response(host, "stop").back(), stopped_answer("stop"));
    EXPECT_EQ(exit_with_input_open(host, std::chrono::seconds(30)), std::optional<int>(0));
    EXPECT_EQ(host.wait_exit(), 0);
    common::Result<JsonValue> metadata =
        common::parse_json_value(read_text(folder() + "/metadata.json"));
    ASSERT_TRUE(metadata.ok());
    EXPECT_EQ(metadata->as_object().size(), 37u);
}

TEST_F(HostFaults, KilledHostLeavesTracksHoldingWhatWasDelivered) {
    // The scene plays in real time from the start, so no track can hold
    // more than the time since this.
    const auto started = std::chrono::steady_clock::now();
    HostLineClient host(scene_host(directory_, recording_scene("long.wav", "long.wav", 1.0)));
    ASSERT_EQ(start(host).rfind(R"({"type":"response","id":"s","ok":true)", 0), 0u);
    struct Track {
        std::string name;
        double rate;
        size_t bytes_before_kill = 0;
    };
    std::vector<Track> tracks{{"system-track.wav", 48000}, {"microphone-track.wav", 16000}};
    // Both tracks are written as the audio comes: a second of each is on
    // disk well before the source ends.
    for (Track& track : tracks) {
        wait_for_file_size(folder() + "/" + track.name, 44 + size_t(2 * track.rate));
    }
    for (Track& track : tracks)
        track.bytes_before_kill = read_text(folder() + "/" + track.name).size();
    ASSERT_EQ(::kill(host.pid(), SIGKILL), 0);
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(host.wait_exit(), -SIGKILL);

    // The tracks' headers still say 0 bytes; everything written is there.
    for (const Track& track : tracks) {
        const std::string bytes = read_text(folder() + "/" + track.name);
        ASSERT_GE(bytes.size(), track.bytes_before_kill) << track.name;
        const double seconds = double(bytes.size() - 44) / 2 / track.rate;
        EXPECT_LE(seconds, elapsed + 0.25) << track.name;
    }
}

TEST_F(HostFaults, SystemTapFailingAtEachStepRefusesTheStartAndTheHostGoesOn) {
    for (const char* call : {"AudioHardwareCreateProcessTap", "AudioHardwareCreateAggregateDevice",
                             "AudioDeviceCreateIOProcID", "AudioDeviceStart"}) {
        SCOPED_TRACE(call);
        std::filesystem::remove_all(folder());
        HostLineClient host(scene_host(
            directory_,
            recording_scene("tone.wav", "tone.wav", 0, "",
                            R"(, "faults": {")" + std::string(call) + R"(": 1852797029})")));
        const std::string answer = start(host);
        EXPECT_EQ(answer, R"({"type":"response","id":"s","ok":false,"error":")" +
                              std::string(call) + " failed with OSStatus 1852797029\"}\n");
        EXPECT_EQ(stop_recording(host, "again"), NO_SESSION_ANSWER);
        EXPECT_EQ(host.wait_exit(), 0);
    }
}

// Every entry of the folder, hidden ones too, with its bytes.
std::map<std::string, std::string> folder_contents(const std::string& folder) {
    std::map<std::string, std::string> found;
    if (!std::filesystem::exists(folder)) return found;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        found[entry.path().filename().string()] =
            entry.is_directory() ? "<folder>" : read_text(entry.path().string());
    }
    return found;
}

// A start refused by a device, after the folder was prepared (and, for a
// refused microphone, after the system track had begun), changes nothing
// in a folder that holds a meeting; a start that succeeds then prepares it.
TEST_F(HostFaults, FailedStartLeavesTheFolderAsItWasAndASuccessfulOnePreparesIt) {
    const std::string refused_microphone = R"(, "faults": {"BuildInputStream": "refused"})";
    const std::string refused_aggregate =
        R"(, "faults": {"AudioHardwareCreateAggregateDevice": 1852797029})";
    struct Case {
        const char* name;
        std::string faults;
        bool resume;
        bool folder_exists;
    };
    const std::vector<Case> cases = {
        {"microphone refused", refused_microphone, false, true},
        {"aggregate device refused", refused_aggregate, false, true},
        {"resume, microphone refused", refused_microphone, true, true},
        {"folder that did not exist", refused_microphone, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(folder());
        if (c.folder_exists) {
            std::filesystem::create_directories(folder());
            directory_.write_file("meeting/note.md", "my notes\n");
            directory_.write_file("meeting/transcript.jsonl",
                                  R"({"id":"system-0","startTimeSeconds":0.5,"endTimeSeconds":1.0,)"
                                  R"("text":"Hello","isPreview":false})"
                                  "\n");
            directory_.write_file("meeting/stt-chunks.jsonl", "{\"status\":\"completed\"}\n");
            directory_.write_file("meeting/speaker-segments.jsonl", "{\"speakerId\":\"you\"}\n");
            directory_.write_file("meeting/speaker-map.json",
                                  "{\"speakers\":[{\"label\":\"Me\"}]}");
            directory_.write_file("meeting/metadata.json", "{\"title\":\"Earlier\"}");
            directory_.write_pcm16_wav("meeting/system-track.wav", 48000, 1, tone_);
            directory_.write_pcm16_wav("meeting/microphone-track.wav", 16000, 1, tone_);
            directory_.write_pcm16_wav("meeting/capture-temp.wav", 48000, 1, tone_);
            // The copy a failed export leaves: a resume copies it instead
            // of decoding it.
            directory_.write_pcm16_wav("meeting/recording.mp3", 48000, 1, tone_);
        }
        const std::map<std::string, std::string> before = folder_contents(folder());

        HostLineClient host(
            scene_host(directory_, recording_scene("tone.wav", "tone.wav", 0, "", c.faults)));
        std::string line = start_line_into_folder();
        if (c.resume) line.insert(line.size() - 1, R"(,"resume":true)");
        ASSERT_TRUE(host.send_line(line));
        const std::string answer = read_until_response(host, "s").back();
        EXPECT_EQ(answer.rfind(R"({"type":"response","id":"s","ok":false,"error":")", 0), 0u)
            << answer;
        EXPECT_EQ(host.wait_exit(), 0);
        EXPECT_EQ(folder_contents(folder()), before);
    }

    // The same folder, started without a fault: prepared, the note kept.
    HostLineClient host(scene_host(directory_, recording_scene("tone.wav", "tone.wav")));
    std::filesystem::create_directories(folder());
    directory_.write_file("meeting/note.md", "my notes\n");
    directory_.write_file("meeting/transcript.jsonl", "{}\n");
    directory_.write_pcm16_wav("meeting/system-track.wav", 48000, 1, tone_);
    ASSERT_EQ(start(host).rfind(R"({"type":"response","id":"s","ok":true)", 0), 0u);
    std::map<std::string, std::string> prepared = folder_contents(folder());
    // The recorders and live transcribers are writing these already.
    for (const char* busy : {"system-track.wav", "microphone-track.wav", "stt-chunks.jsonl"})
        EXPECT_EQ(prepared.erase(busy), 1u) << busy;
    common::Result<JsonValue> metadata = common::parse_json_value(prepared.at("metadata.json"));
    ASSERT_TRUE(metadata.ok()) << prepared.at("metadata.json");
    EXPECT_EQ(metadata->as_object().size(), 5u);
    EXPECT_EQ(member_text(*metadata, "title"), "Weekly Sync");
    prepared.erase("metadata.json");
    EXPECT_EQ(prepared, (std::map<std::string, std::string>{
                            {"note.md", "my notes\n"},
                            {"recording.mp3", ""},
                            {"speaker-map.json", "{\"speakers\":[]}"},
                            {"speaker-segments.jsonl", ""},
                            {"transcript.jsonl", ""},
                        }));
    host.close_input();
    EXPECT_EQ(host.wait_exit(), 0);
}

TEST_F(HostFaults, BrokenServersEndTheTranscriptsButNotTheRecording) {
    struct Case {
        const char* name;
        const char* script;
    };
    const std::vector<Case> cases = {
        {"exits at once", "exit 0\n"},
        {"writes a malformed frame", "printf 'garbage that is no frame'\nexec cat >/dev/null\n"},
        {"never answers", "exec sleep 1000\n"},
    };
    // The echo run of the same program is not under test here (it has no
    // time limit): it fails at once.
    const std::string echo_fails = "#!/bin/sh\n[ \"$1\" = --cancel-echo ] && exit 1\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(folder());
        const std::string server = directory_.write_file("server.sh", echo_fails + c.script);
        ::chmod(server.c_str(), 0755);
        HostLineClient::Options options =
            scene_host(directory_, recording_scene("tone.wav", "tone.wav"));
        set_env(options.extra_env, "QUOR_VEL_STT_SERVER_PATH", server);
        // A server silent for a second counts as failed.
        set_env(options.extra_env, "QUORVEL_STT_SERVER_SILENCE_SECONDS", "1");
        HostLineClient host(options);
        ASSERT_EQ(start(host).rfind(R"({"type":"response","id":"s","ok":true)", 0), 0u);
        wait_for_file_size(folder() + "/microphone-track.wav", 44 + 2 * tone_.size());
        wait_for_file_size(folder() + "/system-track.wav", 44 + 6 * tone_.size());
        const std::string answer = stop_recording(host, "stop");
        EXPECT_EQ(answer.rfind(R"({"type":"response","id":"stop","ok":false,)"
                               R"("error":"failed to transcribe microphone track: )",
                               0),
                  0u)
            << answer;
        EXPECT_EQ(stop_recording(host, "again"), NO_SESSION_ANSWER);
        EXPECT_EQ(host.wait_exit(), 0);
        // The tracks were finished, mixed and exported before the
        // transcripts were asked for.
        expect_final_header(folder() + "/microphone-track.wav");
        expect_final_header(folder() + "/system-track.wav");
        EXPECT_EQ(wav_samples(folder() + "/microphone-track.wav"), tone_);
        EXPECT_GT(read_text(folder() + "/recording.mp3").size(), 44u);
    }
}

// Servers that take every request and never answer, with their full
// silence limit of ten minutes: a stop that fails, and the end of input
// while recording, both release the session at once, without waiting for
// the servers' last exchanges, and leave no server behind.
TEST_F(HostFaults, ReleasingASessionDoesNotWaitOnServersThatNeverAnswer) {
    struct Case {
        const char* name;
        bool failing_stop;
    };
    for (const Case& c : {Case{"failed stop", true}, Case{"end of input while recording", false}}) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(folder());
        // The system audio's procedure cannot be stopped, so the stop fails
        // at its first step, with both servers busy.
        const std::string faults =
            c.failing_stop ? R"(, "faults": {"AudioDeviceStop": 1, "AudioDeviceDestroyIOProcID": 2,
                                             "AudioHardwareDestroyAggregateDevice": 3})"
                           : "";
        const std::string pids = directory_.path() + "/server-pids";
        std::filesystem::remove(pids);
        const std::string server = directory_.write_file(
            "server.sh", "#!/bin/sh\necho $$ >> '" + pids + "'\nexec sleep 1000\n");
        ::chmod(server.c_str(), 0755);
        HostLineClient::Options options =
            scene_host(directory_, recording_scene("tone.wav", "tone.wav", 0, "", faults));
        set_env(options.extra_env, "QUOR_VEL_STT_SERVER_PATH", server);
        set_env(options.extra_env, "QUORVEL_STT_SERVER_SILENCE_SECONDS", "600");
        HostLineClient host(options);
        ASSERT_EQ(start(host).rfind(R"({"type":"response","id":"s","ok":true)", 0), 0u);
        wait_for_file_size(folder() + "/microphone-track.wav", 44 + 2 * tone_.size());
        for (int i = 0; i < 3000 && std::ranges::count(read_text(pids), '\n') < 2; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));

        if (c.failing_stop) {
            // The answer comes within the client's read limit of 30 s.
            const std::string answer = stop_recording(host, "stop");
            EXPECT_EQ(answer.rfind(R"({"type":"response","id":"stop","ok":false,"error":")"
                                   "system audio capture could not be stopped: ",
                                   0),
                      0u)
                << answer;
            EXPECT_EQ(stop_recording(host, "again"), NO_SESSION_ANSWER);
        }
        EXPECT_EQ(host.wait_exit_within(std::chrono::seconds(30)), std::optional<int>(0));

        // Both servers were killed and reaped before the host exited.
        std::istringstream launched(read_text(pids));
        int count = 0;
        for (pid_t pid; launched >> pid; ++count) {
            EXPECT_NE(::kill(pid, 0), 0) << "server " << pid << " outlived the host";
        }
        EXPECT_EQ(count, 2);
        expect_final_header(folder() + "/microphone-track.wav");
        EXPECT_EQ(wav_samples(folder() + "/microphone-track.wav"), tone_);
    }
}

// A model file that is no model (a web page saved in its place), with the
// server's default worker: each recognition job fails in the worker, which
// the server reports only as error events between requests. The live
// microphone run fails (a chunk that meets the error is ledgered as
// failed) and says so on standard error, and the stop, which
// transcribes the saved track again and meets the same error, fails with
// it instead of answering ok with an empty transcript.
TEST_F(HostFaults, AModelFileThatIsNoModelFailsTheChunkTheRunAndTheStop) {
    const std::string page = directory_.write_file(
        "model.bin", "<!DOCTYPE html>\n<html><body><h1>404 Not Found</h1></body></html>\n");
    // Three seconds of speech, then three of silence: the pause ends a
    // speech chunk while one-second pushes still follow.
    std::vector<int16_t> speech = wav_samples(JFK_WAV);
    speech.resize(3 * 16000);
    speech.resize(6 * 16000, 0);
    directory_.write_pcm16_wav("speech.wav", 16000, 1, speech);
    directory_.write_pcm16_wav("silence.wav", 16000, 1, std::vector<int16_t>(48000, 0));
    HostLineClient::Options options =
        scene_host(directory_, recording_scene("silence.wav", "speech.wav", 1.0));
    options.read_timeout_ms = 240'000;
    HostLineClient host(options);
    ASSERT_EQ(start(host, page).rfind(R"({"type":"response","id":"s","ok":true)", 0), 0u);

    const std::string model_error = "failed to load whisper model at " + page;
    // The whole six seconds recorded, at the pace of speech.
    wait_for_file_size(folder() + "/microphone-track.wav", 44 + 2 * speech.size());
    const std::string answer = stop_recording(host, "stop");
    EXPECT_EQ(answer.rfind(R"({"type":"response","id":"stop","ok":false,)"
                           R"("error":"failed to transcribe microphone track: Local )"
                           R"(transcription failed; recording was still saved. )",
                           0),
              0u)
        << answer;
    EXPECT_NE(answer.find(model_error), std::string::npos) << answer;
    EXPECT_EQ(host.wait_exit(), 0);
    // The live run failed too, and said so. Which of its exchanges met the
    // error depends on how fast the worker fails: a push (then its chunk is
    // ledgered as failed) or, on a loaded machine, the finalize.
    const std::string stderr_text = host.read_stderr();
    const size_t live_line = stderr_text.find(
        "[QuorvelNativeHost] live microphone transcription failed: Local transcription failed; "
        "recording was still saved. ");
    ASSERT_NE(live_line, std::string::npos) << stderr_text;
    EXPECT_NE(stderr_text.find(model_error, live_line), std::string::npos);
    std::istringstream ledger(read_text(folder() + "/stt-chunks.jsonl"));
    for (std::string line; std::getline(ledger, line);) {
        if (string_member(line, "status") != "failed") continue;
        EXPECT_EQ(string_member(line, "source"), "microphone");
        EXPECT_NE(line.find(model_error), std::string::npos) << line;
    }
}

// Without a server program on the search path the recording starts, and
// each live transcriber says at once on standard error that it has none.
TEST_F(HostFaults, LiveTranscribersWithoutAServerProgramSayItWhileRecording) {
    HostLineClient::Options options =
        scene_host(directory_, recording_scene("tone.wav", "tone.wav"));
    set_env(options.extra_env, "QUOR_VEL_STT_SERVER_PATH", directory_.path() + "/missing");
    set_env(options.extra_env, "PATH", directory_.path());
    HostLineClient host(options);
    ASSERT_EQ(start(host).rfind(R"({"type":"response","id":"s","ok":true)", 0), 0u);
    for (const char* source : {"system", "microphone"}) {
        EXPECT_TRUE(host.wait_for_stderr(
            std::string("[QuorvelNativeHost] live ") + source +
            " transcription failed: failed to launch local STT server at QuorvelSTTServer: No "
            "such file or directory (os error 2)\n"));
    }
    EXPECT_EQ(
        stop_recording(host, "stop")
            .rfind(R"({"type":"response","id":"stop","ok":false,"error":"failed to launch local )"
                   R"(STT server at QuorvelSTTServer)",
                   0),
        0u);
    EXPECT_EQ(host.wait_exit(), 0);
}

}  // namespace
}  // namespace quorvel::testing_support

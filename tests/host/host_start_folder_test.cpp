// How a start treats a meeting folder that already holds something: an
// earlier meeting's take that was never joined, what a killed start set
// aside, entries of other programs named like the host's set-aside, and a
// start whose files cannot all be put back.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "host/crash_interposer_support.h"
#include "host/host_scene_support.h"
#include "host/meeting_files_support.h"
#include "support/traced_child.h"

namespace quorvel::testing_support {
namespace {

namespace fs = std::filesystem;

const std::string JFK_WAV = QUORVEL_DEPS_DIR "/whisper.cpp/bindings/go/samples/jfk.wav";
const std::string STARTED_AT = "2026-03-04T09:30:00Z";
const std::string REFUSED_MICROPHONE = R"(, "faults": {"BuildInputStream": "refused"})";
const std::vector<std::string> RESUME_FILES = {"resume-base.wav", "system-track.resume.wav",
                                               "microphone-track.resume.wav",
                                               "capture-temp.resume.wav", "recording.resume.mp3"};

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

// Every entry of the folder, hidden ones too, with its bytes.
std::map<std::string, std::string> folder_contents(const std::string& folder) {
    std::map<std::string, std::string> found;
    if (!fs::exists(folder)) return found;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        found[name] = entry.is_symlink()     ? "<link>"
                      : entry.is_directory() ? "<folder>"
                                             : read_text(entry.path().string());
    }
    return found;
}

// Where a resume of `folder` starts its take: the latest of its tracks'
// ends, its recording's (decoded with the built afconvert) and its
// transcript's last end.
double resume_offset(const std::string& folder, const std::string& scratch) {
    double offset = 0.0;
    for (const char* track : {"/system-track.wav", "/microphone-track.wav"}) {
        uint32_t rate = 0;
        const size_t samples = wav_samples(folder + track, &rate).size();
        if (rate > 0) offset = std::max(offset, double(samples) / rate);
    }
    const std::string program = QUORVEL_NATIVE_HOST_PATH;
    const std::string afconvert = program.substr(0, program.rfind('/')) + "/afconvert";
    const std::string decoded = scratch + "/decoded.wav";
    fs::remove(decoded);
    if (std::system(("'" + afconvert + "' -f WAVE -d LEI16@48000 -c 1 '" + folder +
                     "/recording.mp3' '" + decoded + "'")
                        .c_str()) == 0)
        offset = std::max(offset, double(wav_samples(decoded).size()) / 48000.0);
    for (const common::JsonValue& segment : json_lines(read_text(folder + "/transcript.jsonl"))) {
        if (const common::JsonValue* end = segment.find("endTimeSeconds"); end && end->is_number())
            offset = std::max(offset, end->as_f64());
    }
    return offset;
}

class HostStartFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // The server children of a killed host become ours, to be reaped.
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        const std::vector<int16_t> jfk = wav_samples(JFK_WAV);
        ASSERT_GT(jfk.size(), 16000u * 8) << JFK_WAV;
        write_speech_sources(directory_, jfk);
    }

    // The folder a start without targetDirectory makes for the meeting.
    std::string meetings_folder(const std::string& suffix = "") const {
        return directory_.path() +
               "/Library/Application Support/Quorvel/meetings/2026-03-04-093000-weekly-sync" +
               suffix;
    }
    std::string folder() const { return directory_.path() + "/meeting"; }
    std::string file(const std::string& name) const { return folder() + "/" + name; }

    HostLineClient::Options host_options(const std::string& faults = "") const {
        HostLineClient::Options options =
            scene_host(directory_, recording_scene("far.wav", "near.wav", 0, "", faults));
        options.read_timeout_ms = 240'000;
        return options;
    }

    // The host under the crash library, killed after its `kill_after`-th
    // file step in `crash_folder` (0: only counted, into `log`).
    HostLineClient::Options crash_options(const std::string& crash_folder, long kill_after,
                                          const std::string& log) const {
        HostLineClient::Options options = host_options();
        kill_after_file_step(options, crash_folder, kill_after, log);
        return options;
    }

    // startSession into `target` (none: the host makes the folder).
    static std::string start_into(const std::string& target, bool resume) {
        std::string members = R"(,"resume":)" + std::string(resume ? "true" : "false");
        if (!target.empty()) members += R"(,"targetDirectory":")" + target + "\"";
        return start_line("s", members);
    }

    static std::string start(HostLineClient& host, const std::string& target, bool resume) {
        if (!host.send_line(start_into(target, resume))) return "";
        return read_until_response(host, "s").back();
    }

    // One take into `target`, recorded whole and stopped.
    void record_take(const std::string& target, bool resume) {
        HostLineClient host(host_options());
        const std::string answer = start(host, target, resume);
        ASSERT_TRUE(starts_with(answer, R"({"type":"response","id":"s","ok":true)")) << answer;
        const std::string folder = string_member(answer, "directoryURL");
        const std::string suffix = resume ? ".resume.wav" : ".wav";
        ASSERT_TRUE(wait_until_tracks_recorded(folder + "/system-track" + suffix, 96000,
                                               folder + "/microphone-track" + suffix, 32000));
        ASSERT_EQ(stop_recording(host, "stop"), stopped_answer("stop"));
        EXPECT_EQ(host.wait_exit(), 0);
    }

    // A resumed take whose host is killed while it records: its audio is
    // left unjoined in the resume tracks.
    void record_killed_take(const std::string& target) {
        HostLineClient host(host_options());
        const std::string answer = start(host, target, true);
        ASSERT_TRUE(starts_with(answer, R"({"type":"response","id":"s","ok":true)")) << answer;
        ASSERT_TRUE(wait_until_tracks_recorded(target + "/system-track.resume.wav", 96000,
                                               target + "/microphone-track.resume.wav", 32000));
        ASSERT_EQ(::kill(host.pid(), SIGKILL), 0);
        EXPECT_EQ(host.wait_exit(), -SIGKILL);
        end_orphans();
    }

    // A start refused by the microphone after the folder was prepared.
    std::string failed_start(const std::string& target, bool resume = false) {
        HostLineClient host(host_options(REFUSED_MICROPHONE));
        const std::string answer = start(host, target, resume);
        EXPECT_TRUE(starts_with(answer, R"({"type":"response","id":"s","ok":false,)")) << answer;
        EXPECT_EQ(host.wait_exit(), 0);
        return answer;
    }

    SceneDirectory directory_;
};

// A new recording into a folder whose earlier meeting left a take that was
// never joined: the take is set aside with the other files, put back when
// the start fails, and gone once it succeeds, so the new meeting's first
// resume joins only its own takes.
TEST_F(HostStartFolder, NewRecordingNeverInheritsAnEarlierMeetingsUnjoinedTake) {
    record_take(folder(), false);
    record_killed_take(folder());
    for (const std::string& name : {RESUME_FILES[1], RESUME_FILES[2]})
        ASSERT_TRUE(exists(file(name))) << name;

    const std::map<std::string, std::string> before = folder_contents(folder());
    failed_start(folder());
    EXPECT_EQ(folder_contents(folder()), before);

    record_take(folder(), false);
    for (const std::string& name : RESUME_FILES) EXPECT_FALSE(exists(file(name))) << name;
    const std::vector<int16_t> first = wav_samples(file("system-track.wav"));
    ASSERT_EQ(first.size(), 96000u);
    const double offset = resume_offset(folder(), directory_.path());

    record_take(folder(), true);
    // This meeting's own take, silence up to the offset its own files give,
    // then the new take: nothing of the other meeting's take.
    const std::vector<int16_t> joined = wav_samples(file("system-track.wav"));
    EXPECT_EQ(joined.size(), size_t(std::llround(offset * 48000)) + first.size());
    ASSERT_GE(joined.size(), first.size());
    EXPECT_EQ(std::vector<int16_t>(joined.begin(), joined.begin() + 96000), first);
    for (const std::string& name : RESUME_FILES) EXPECT_FALSE(exists(file(name))) << name;
}

// A start into a meeting's folder killed right after it set the meeting's
// files aside leaves the folder looking empty. The next start without a
// target folder for the same title and start puts them back first, so it
// records into "-2" instead of over them, and a resume of the first folder
// continues the first meeting.
TEST_F(HostStartFolder, StartKilledAfterSettingAsideCostsNeitherMeeting) {
    record_take("", false);
    const std::string first = meetings_folder();
    const std::string first_transcript = read_text(first + "/transcript.jsonl");
    const std::vector<int16_t> first_track = wav_samples(first + "/system-track.wav");
    ASSERT_EQ(first_track.size(), 96000u);
    const std::string kept = directory_.path() + "/first-meeting";
    fs::copy(first, kept, fs::copy_options::recursive);
    const std::map<std::string, std::string> before = folder_contents(first);

    // Count the steps of a start into the folder, then put the meeting back.
    const std::string log = directory_.path() + "/steps.log";
    {
        HostLineClient host(crash_options(first, 0, log));
        ASSERT_TRUE(
            starts_with(start(host, first, false), R"({"type":"response","id":"s","ok":true)"));
        host.close_input();
        EXPECT_EQ(host.wait_exit(), 0);
    }
    long last_set_aside = 0;
    {
        std::istringstream steps(read_text(log));
        long n = 0;
        for (std::string line; std::getline(steps, line);) {
            ++n;
            const size_t arrow = line.find(" -> ");
            if (line.find(" rename ") == std::string::npos || arrow == std::string::npos) continue;
            const std::string target = line.substr(arrow + 4);
            if (target.find("/.before-start.") != std::string::npos &&
                !target.ends_with("/set-aside.json") && !target.ends_with(".discarded"))
                last_set_aside = n;
        }
    }
    ASSERT_GT(last_set_aside, 0) << read_text(log);
    fs::remove_all(first);
    fs::copy(kept, first, fs::copy_options::recursive);

    {
        HostLineClient host(crash_options(first, last_set_aside, directory_.path() + "/kill.log"));
        ASSERT_TRUE(host.send_line(start_into(first, false)));
        read_until_response(host, "s");
        EXPECT_EQ(host.wait_exit(), -SIGKILL);
        end_orphans();
    }
    EXPECT_FALSE(exists(first + "/transcript.jsonl"));

    record_take("", false);
    EXPECT_TRUE(folder_contents(first) == before) << "the first meeting was not put back";
    const std::vector<int16_t> second_track =
        wav_samples(meetings_folder("-2") + "/system-track.wav");
    EXPECT_EQ(second_track.size(), 96000u);

    record_take(first, true);
    EXPECT_TRUE(starts_with(read_text(first + "/transcript.jsonl"), first_transcript));
    const std::vector<int16_t> joined = wav_samples(first + "/system-track.wav");
    ASSERT_GE(joined.size(), 2 * first_track.size());
    EXPECT_EQ(std::vector<int16_t>(joined.begin(), joined.begin() + 96000), first_track);
    EXPECT_EQ(wav_samples(meetings_folder("-2") + "/system-track.wav"), second_track);
}

// Entries named like the host's set-aside that another program made: a
// start neither moves, empties nor removes them, and none costs a start.
TEST_F(HostStartFolder, SetAsidesOfOtherProgramsCostNoStartAndAreLeftAlone) {
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    const std::vector<Case> cases = {
        {"folder of meeting files, one a folder",
         [&] {
             fs::create_directories(file(".before-start/speaker-map.json"));
             directory_.write_file("meeting/.before-start/note.md", "another program's note");
             directory_.write_file("meeting/.before-start/transcript.jsonl", "{}\n");
         }},
        {"file", [&] { directory_.write_file("meeting/.before-start", "a file"); }},
        {"link",
         [&] { fs::create_symlink(directory_.path() + "/far.wav", file(".before-start")); }},
        {"fifo", [&] { ASSERT_EQ(::mkfifo(file(".before-start").c_str(), 0600), 0); }},
        {"discarded folder",
         [&] {
             fs::create_directories(file(".before-start.discarded"));
             directory_.write_file("meeting/.before-start.discarded/metadata.json", "{}");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder());
        fs::create_directories(folder());
        directory_.write_file("meeting/note.md", "my notes\n");
        directory_.write_file("meeting/transcript.jsonl", "{\"id\":\"system-0\"}\n");
        directory_.write_file("meeting/metadata.json", "{\"title\":\"Earlier\"}");
        c.make();
        const std::map<std::string, std::string> before = folder_contents(folder());

        failed_start(folder());
        EXPECT_EQ(folder_contents(folder()), before);

        HostLineClient host(host_options());
        const std::string answer = start(host, folder(), false);
        EXPECT_TRUE(starts_with(answer, R"({"type":"response","id":"s","ok":true)")) << answer;
        host.close_input();
        EXPECT_EQ(host.wait_exit(), 0);
        const std::map<std::string, std::string> after = folder_contents(folder());
        EXPECT_EQ(after.at("note.md"), "my notes\n");
        EXPECT_EQ(after.at("transcript.jsonl"), "");
        for (const auto& [name, content] : after) {
            if (!starts_with(name, ".before-start")) continue;
            ASSERT_EQ(before.count(name), 1u) << name << " was left by the host";
            EXPECT_EQ(content, before.at(name)) << name;
        }
        for (const auto& [name, content] : before) {
            if (starts_with(name, ".before-start")) {
                EXPECT_EQ(after.count(name), 1u) << name;
            }
        }
        if (fs::is_directory(fs::symlink_status(file(".before-start")))) {
            EXPECT_EQ(folder_contents(file(".before-start")),
                      (std::map<std::string, std::string>{
                          {"note.md", "another program's note"},
                          {"speaker-map.json", "<folder>"},
                          {"transcript.jsonl", "{}\n"},
                      }));
        }
    }
}

// A failed start one of whose files cannot be put back (the rename fails
// with an I/O error) says so, and where the file is, in its answer and on
// standard error; the next start puts it back before anything else.
TEST_F(HostStartFolder, FailedStartThatCannotPutAFileBackSaysWhereItIs) {
    fs::create_directories(folder());
    directory_.write_file("meeting/note.md", "my notes\n");
    directory_.write_file("meeting/transcript.jsonl", "{\"id\":\"system-0\"}\n");
    directory_.write_file("meeting/metadata.json", "{\"title\":\"Earlier\"}");
    const std::map<std::string, std::string> before = folder_contents(folder());

    // The start's renames (its main thread's, the only ones traced): the
    // record, the transcript and the metadata set aside, the six files it
    // prepares, then the two put back, of which the second, the metadata's,
    // fails.
    HostLineClient::Options options = host_options(REFUSED_MICROPHONE);
    run_under_strace(options, {"-qq", "-o", "/dev/null", "-e", "trace=rename", "-e",
                               "inject=rename:error=EIO:when=11"});
    HostLineClient host(options);
    const std::string answer = start(host, folder(), false);
    EXPECT_EQ(host.wait_exit(), 0);
    const std::string kept =
        "the meeting's earlier files could not all be put back; they are "
        "kept in " +
        folder() + "/.before-start.";
    EXPECT_TRUE(starts_with(answer, R"({"type":"response","id":"s","ok":false,"error":")"))
        << answer;
    EXPECT_NE(answer.find(kept), std::string::npos) << answer;
    EXPECT_NE(answer.find("Input/output error"), std::string::npos) << answer;
    const std::string errors = host.read_stderr();
    EXPECT_NE(errors.find("[QuorvelNativeHost] startSession failed: "), std::string::npos)
        << errors;
    EXPECT_NE(errors.find(kept), std::string::npos) << errors;
    EXPECT_NE(read_text(file("metadata.json")), before.at("metadata.json"));

    failed_start(folder());
    EXPECT_EQ(folder_contents(folder()), before);
}

}  // namespace
}  // namespace quorvel::testing_support

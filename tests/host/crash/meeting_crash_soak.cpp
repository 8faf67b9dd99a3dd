// The meeting folder survives a host killed at any step of a stop. A small
// library preloaded into the host alone counts the calls that create,
// replace, cut or remove a file in the folder and kills the host right
// after the N-th. One stop is run to count its steps, then the host is
// killed after each of them, for a new recording and for a resumed one;
// after every kill the folder must still hold what it held before the
// stop, in files that parse, and resume normally.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "host/crash_interposer_support.h"
#include "host/host_scene_support.h"
#include "host/meeting_files_support.h"

namespace quorvel::testing_support {
namespace {

namespace fs = std::filesystem;
using common::JsonValue;

const std::string JFK_WAV = QUORVEL_DEPS_DIR "/whisper.cpp/bindings/go/samples/jfk.wav";
const std::string STARTED_AT = "2026-03-04T09:30:00Z";
// Two seconds of each source: 48 kHz on the system track, 16 kHz on the
// microphone's.
constexpr size_t SYSTEM_SAMPLES = 96000;
constexpr size_t MICROPHONE_SAMPLES = 32000;

const std::vector<std::string> RESUME_TRACKS = {"system-track.resume.wav",
                                                "microphone-track.resume.wav"};

bool is_uuid_at(const std::string& text, size_t at) {
    constexpr size_t UUID_LENGTH = 36;
    if (at + UUID_LENGTH > text.size()) return false;
    for (size_t i = 0; i < UUID_LENGTH; ++i) {
        const char c = text[at + i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// A counted step as the log names it, without the folder and with the
// random part of temporary names masked, so two runs can be compared.
std::string step_name(const std::string& log_line, const std::string& folder) {
    std::string step = log_line.substr(log_line.find(' ') + 1);
    for (size_t at = step.find(folder); !folder.empty() && at != std::string::npos;
         at = step.find(folder, at))
        step.erase(at, folder.size());
    std::string masked;
    for (size_t at = 0; at < step.size();) {
        if (is_uuid_at(step, at)) {
            masked += '*';
            at += 36;
        } else {
            masked += step[at++];
        }
    }
    return masked;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t begin = 0;
    while (begin < text.size()) {
        const size_t end = text.find('\n', begin);
        if (end == std::string::npos) break;
        lines.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    return lines;
}

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

struct Tracks {
    std::vector<int16_t> system;
    std::vector<int16_t> microphone;
};

// What the folder held when the stop was sent.
struct BeforeStop {
    std::string transcript;
    std::string speakerSegments;
    std::string ledger;
    Tracks earlier_takes;  // of a resumed recording; empty for a new one
};

struct RecordedRun {
    size_t steps_before_stop = 0;
    std::vector<std::string> steps;  // every counted call of the run, in order
    BeforeStop before;
    std::string answer;  // the stop's response, empty when the host died first
    int exit = 0;
};

class MeetingCrash : public ::testing::Test {
protected:
    void SetUp() override {
        // The server children of a killed host become ours, to be ended and
        // reaped after each kill instead of lingering.
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        const std::vector<int16_t> jfk = wav_samples(JFK_WAV);
        ASSERT_GT(jfk.size(), 16000u * 8) << JFK_WAV;
        near_ = write_speech_sources(directory_, jfk);
    }

    std::string folder() const { return directory_.path() + "/meeting"; }
    std::string file(const std::string& name) const { return folder() + "/" + name; }
    std::string log_path() const { return directory_.path() + "/steps.log"; }

    HostLineClient::Options host_options(long kill_after, bool counted) const {
        HostLineClient::Options options =
            scene_host(directory_, recording_scene("far.wav", "near.wav"));
        options.read_timeout_ms = 240'000;
        if (!counted) return options;
        kill_after_file_step(options, folder(), kill_after, log_path());
        return options;
    }

    std::string start_line(bool resume) const {
        return R"({"id":"s","command":"startSession","title":"Weekly Sync","startedAt":")" +
               STARTED_AT + R"(","targetDirectory":")" + folder() + R"(","resume":)" +
               (resume ? "true" : "false") +
               R"(,"transcriptionConfiguration":{"modelIdentifier":"m","modelPath":")" +
               MODEL_PATH + R"("}})";
    }

    // Records the scene into the folder (as a resumed recording when
    // `resume`) and stops; with `counted` the host runs under the library,
    // killed after step `kill_after` when that is not 0.
    RecordedRun record(bool resume, bool counted, long kill_after = 0) {
        RecordedRun run;
        fs::remove(log_path());
        HostLineClient host(host_options(kill_after, counted));
        EXPECT_TRUE(host.send_line(start_line(resume)));
        const std::string started = read_until_response(host, "s").back();
        EXPECT_TRUE(starts_with(started, R"({"type":"response","id":"s","ok":true)")) << started;
        const std::string system = file(resume ? RESUME_TRACKS[0] : "system-track.wav");
        const std::string microphone = file(resume ? RESUME_TRACKS[1] : "microphone-track.wav");
        EXPECT_TRUE(
            wait_until_tracks_recorded(system, SYSTEM_SAMPLES, microphone, MICROPHONE_SAMPLES));

        run.before.transcript = read_text(file("transcript.jsonl"));
        run.before.speakerSegments = read_text(file("speaker-segments.jsonl"));
        run.before.ledger = read_text(file("stt-chunks.jsonl"));
        if (resume) run.before.earlier_takes = tracks();
        run.steps_before_stop = lines_of(read_text(log_path())).size();

        EXPECT_TRUE(host.send_line(R"({"id":"stop","command":"stopSession"})"));
        run.answer = read_until_response(host, "stop").back();
        run.exit = host.wait_exit();
        for (const std::string& line : lines_of(read_text(log_path())))
            run.steps.push_back(step_name(line, folder()));
        if (run.exit == -SIGKILL) end_orphans();
        return run;
    }

    Tracks tracks() const {
        return {wav_samples(file("system-track.wav")), wav_samples(file("microphone-track.wav"))};
    }

    // What must hold after any kill: every JSON file parses, the metadata
    // keeps the meeting's start, each track is the earlier takes' or the
    // one a finished stop leaves, and every line written before the stop
    // is still there.
    void expect_folder_intact(const BeforeStop& before, const Tracks& finished) {
        for (const fs::directory_entry& entry : fs::directory_iterator(folder())) {
            const std::string name = entry.path().filename().string();
            const std::string text = read_text(entry.path().string());
            if (name.ends_with(".json")) {
                EXPECT_TRUE(common::parse_json_value(text).ok()) << name << ": " << text;
            } else if (name.ends_with(".jsonl")) {
                SCOPED_TRACE(name);
                EXPECT_TRUE(text.empty() || text.back() == '\n') << text;
                json_lines(text);
            }
        }
        common::Result<JsonValue> metadata =
            common::parse_json_value(read_text(file("metadata.json")));
        ASSERT_TRUE(metadata.ok());
        EXPECT_EQ(member_text(*metadata, "startedAt"), STARTED_AT);

        const Tracks now = tracks();
        EXPECT_TRUE(now.system == finished.system || (!before.earlier_takes.system.empty() &&
                                                      now.system == before.earlier_takes.system))
            << "system track of " << now.system.size() << " samples";
        EXPECT_TRUE(now.microphone == finished.microphone ||
                    (!before.earlier_takes.microphone.empty() &&
                     now.microphone == before.earlier_takes.microphone))
            << "microphone track of " << now.microphone.size() << " samples";
        EXPECT_TRUE(starts_with(read_text(file("transcript.jsonl")), before.transcript));
        EXPECT_TRUE(starts_with(read_text(file("speaker-segments.jsonl")), before.speakerSegments));
        EXPECT_TRUE(starts_with(read_text(file("stt-chunks.jsonl")), before.ledger));
    }

    // The folder takes one more take and stops normally.
    void expect_resumes(const BeforeStop& before) {
        const RecordedRun resumed = record(true, false);
        ASSERT_EQ(resumed.answer, stopped_answer("stop"));
        EXPECT_EQ(resumed.exit, 0);
        common::Result<JsonValue> metadata =
            common::parse_json_value(read_text(file("metadata.json")));
        ASSERT_TRUE(metadata.ok());
        EXPECT_EQ(member_text(*metadata, "startedAt"), STARTED_AT);
        EXPECT_TRUE(starts_with(read_text(file("transcript.jsonl")), before.transcript));
        for (const std::string& name : RESUME_TRACKS) EXPECT_FALSE(exists(file(name))) << name;
    }

    // Counts the stop's steps once, then kills the host after each of them;
    // `prepare` sets the folder up before every run. Returns the number of
    // kill points.
    size_t kill_after_every_step(bool resume, const std::function<void()>& prepare) {
        prepare();
        const RecordedRun counting = record(resume, true);
        EXPECT_EQ(counting.answer, stopped_answer("stop"));
        EXPECT_EQ(counting.exit, 0);
        const Tracks finished = tracks();
        // A resumed take follows the earlier takes' material.
        EXPECT_GE(finished.system.size(),
                  SYSTEM_SAMPLES + counting.before.earlier_takes.system.size());
        EXPECT_GE(finished.microphone.size(),
                  MICROPHONE_SAMPLES + counting.before.earlier_takes.microphone.size());
        const size_t first = counting.steps_before_stop + 1;
        const size_t last = counting.steps.size();
        EXPECT_LT(counting.steps_before_stop, last) << "the stop replaced no file";
        for (size_t step = first; step <= last; ++step) {
            const std::string& expected = counting.steps[step - 1];
            SCOPED_TRACE("killed after step " + std::to_string(step) + ": " + expected);
            prepare();
            const RecordedRun killed = record(resume, true, long(step));
            EXPECT_EQ(killed.exit, -SIGKILL) << killed.answer;
            EXPECT_EQ(killed.steps_before_stop, counting.steps_before_stop);
            EXPECT_EQ(killed.steps.size(), step);
            if (!killed.steps.empty()) {
                EXPECT_EQ(killed.steps.back(), expected);
            }
            expect_folder_intact(killed.before, finished);
            if (HasFatalFailure()) return 0;
            expect_resumes(killed.before);
        }
        return last >= first ? last - first + 1 : 0;
    }

    static void report(const char* stop, size_t kill_points,
                       std::chrono::steady_clock::time_point began) {
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        std::printf("[crash] %s: %zu kill points in %.0f s\n", stop, kill_points, seconds);
    }

    SceneDirectory directory_;
    std::vector<int16_t> near_;
};

TEST_F(MeetingCrash, StopOfANewRecordingKilledAtEveryFileStep) {
    const auto began = std::chrono::steady_clock::now();
    const size_t kill_points = kill_after_every_step(false, [&] { fs::remove_all(folder()); });
    report("new recording", kill_points, began);
}

TEST_F(MeetingCrash, StopOfAResumedRecordingKilledAtEveryFileStep) {
    const auto began = std::chrono::steady_clock::now();
    // One finished take, kept aside and put back before every run.
    const RecordedRun first_take = record(false, false);
    ASSERT_EQ(first_take.answer, stopped_answer("stop"));
    const std::string kept = directory_.path() + "/first-take";
    fs::copy(folder(), kept, fs::copy_options::recursive);
    // Earlier lines that a kill must not take away.
    ASSERT_FALSE(read_text(file("transcript.jsonl")).empty());
    const size_t kill_points = kill_after_every_step(true, [&] {
        fs::remove_all(folder());
        fs::copy(kept, folder(), fs::copy_options::recursive);
    });
    report("resumed recording", kill_points, began);
}

}  // namespace
}  // namespace quorvel::testing_support

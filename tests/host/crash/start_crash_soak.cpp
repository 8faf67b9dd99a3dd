// A new recording started into a meeting's folder, with the host killed
// after each file step of the start, then the folder resumed: until the
// start has given up its set-aside, the resume continues the earlier
// meeting (its lines, its tracks, the take it had left unjoined); after
// that, it continues the new recording alone. Either way nothing of the
// start is left behind.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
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

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

class StartCrash : public ::testing::Test {
protected:
    void SetUp() override {
        // The server children of a killed host become ours, to be reaped.
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        const std::vector<int16_t> jfk = wav_samples(JFK_WAV);
        ASSERT_GT(jfk.size(), 16000u * 8) << JFK_WAV;
        write_speech_sources(directory_, jfk);
    }

    std::string folder() const { return directory_.path() + "/meeting"; }
    std::string file(const std::string& name) const { return folder() + "/" + name; }
    std::string log_path() const { return directory_.path() + "/steps.log"; }

    // With `kill_after` set, the host runs under the crash library: killed
    // after that file step (0: only counted).
    HostLineClient::Options host_options(std::optional<long> kill_after = std::nullopt) const {
        HostLineClient::Options options =
            scene_host(directory_, recording_scene("far.wav", "near.wav"));
        options.read_timeout_ms = 240'000;
        if (!kill_after) return options;
        kill_after_file_step(options, folder(), *kill_after, log_path());
        return options;
    }

    std::string start_line(bool resume) const {
        return testing_support::start_line("s", R"(,"targetDirectory":")" + folder() +
                                                    R"(","resume":)" + (resume ? "true" : "false"));
    }

    // A take recorded whole; stopped, or with its host killed while it
    // records.
    void record_take(bool resume, bool killed = false) {
        HostLineClient host(host_options());
        ASSERT_TRUE(host.send_line(start_line(resume)));
        const std::string answer = read_until_response(host, "s").back();
        ASSERT_TRUE(starts_with(answer, R"({"type":"response","id":"s","ok":true)")) << answer;
        const std::string suffix = resume ? ".resume.wav" : ".wav";
        ASSERT_TRUE(wait_until_tracks_recorded(file("system-track" + suffix), 96000,
                                               file("microphone-track" + suffix), 32000));
        if (killed) {
            ASSERT_EQ(::kill(host.pid(), SIGKILL), 0);
            EXPECT_EQ(host.wait_exit(), -SIGKILL);
            end_orphans();
            return;
        }
        ASSERT_EQ(stop_recording(host, "stop"), stopped_answer("stop"));
        EXPECT_EQ(host.wait_exit(), 0);
    }

    // A new recording's start under the crash library; gives its counted
    // steps.
    std::vector<std::string> start_new_recording(long kill_after) {
        fs::remove(log_path());
        HostLineClient host(host_options(kill_after));
        EXPECT_TRUE(host.send_line(start_line(false)));
        const std::string answer = read_until_response(host, "s").back();
        if (kill_after == 0) {
            EXPECT_TRUE(starts_with(answer, R"({"type":"response","id":"s","ok":true)")) << answer;
            host.close_input();
            EXPECT_EQ(host.wait_exit(), 0);
        } else {
            EXPECT_EQ(host.wait_exit(), -SIGKILL) << answer;
            end_orphans();
        }
        std::vector<std::string> steps;
        std::istringstream lines(read_text(log_path()));
        for (std::string line; std::getline(lines, line);) steps.push_back(line);
        return steps;
    }

    void restore(const std::string& kept) {
        fs::remove_all(folder());
        fs::copy(kept, folder(), fs::copy_options::recursive);
    }

    SceneDirectory directory_;
};

TEST_F(StartCrash, NewRecordingKilledAtEveryFileStepThenResumed) {
    const auto began = std::chrono::steady_clock::now();
    // The earlier meeting: one stopped take and one left unjoined.
    record_take(false);
    record_take(true, true);
    const std::string earlier_transcript = read_text(file("transcript.jsonl"));
    ASSERT_FALSE(earlier_transcript.empty());
    const std::vector<int16_t> earlier_track = wav_samples(file("system-track.wav"));
    const std::string kept = directory_.path() + "/earlier-meeting";
    fs::copy(folder(), kept, fs::copy_options::recursive);

    const std::vector<std::string> steps = start_new_recording(0);
    // The rename that gives the set-aside up decides which meeting a kill
    // leaves.
    size_t given_up = 0;
    for (size_t i = 0; i < steps.size(); ++i) {
        if (steps[i].find(" rename ") != std::string::npos && steps[i].ends_with(".discarded"))
            given_up = i + 1;
    }
    ASSERT_GT(given_up, 0u);

    for (size_t step = 1; step <= steps.size(); ++step) {
        SCOPED_TRACE("killed after step " + std::to_string(step) + ": " + steps[step - 1]);
        restore(kept);
        const std::vector<std::string> killed = start_new_recording(long(step));
        ASSERT_EQ(killed.size(), step);

        record_take(true);
        if (HasFatalFailure()) return;
        for (const auto& entry : fs::directory_iterator(folder())) {
            const std::string name = entry.path().filename().string();
            EXPECT_FALSE(starts_with(name, ".before-start")) << name;
            EXPECT_EQ(name.find(".resume."), std::string::npos) << name;
        }
        const std::string transcript = read_text(file("transcript.jsonl"));
        const std::vector<int16_t> track = wav_samples(file("system-track.wav"));
        if (step < given_up) {
            // The earlier meeting, its unjoined take and the new one.
            EXPECT_TRUE(starts_with(transcript, earlier_transcript));
            ASSERT_GE(track.size(), earlier_track.size() + 2 * 96000);
            EXPECT_EQ(std::vector<int16_t>(track.begin(), track.begin() + earlier_track.size()),
                      earlier_track);
        } else {
            // The new recording alone: every line is the resumed take's.
            for (const JsonValue& line : json_lines(transcript))
                EXPECT_TRUE(starts_with(member_text(line, "id"), "take-"));
        }
    }
    std::printf("[crash] new recording's start: %zu kill points in %.0f s\n", steps.size(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
}

}  // namespace
}  // namespace quorvel::testing_support

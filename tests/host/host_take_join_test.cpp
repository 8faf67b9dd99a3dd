// A resumed take is joined onto the meeting exactly once, whatever ends
// the join half way: the host killed after each file step of the join (in
// a resumed stop, and in the next resume that takes up a take left
// unjoined), or one failing call of the stop's join. After each, the next
// resume must leave the earlier takes and the take once each, at the same
// time in both tracks and in the recording.
//
// Kills come from a small library preloaded into the host that counts the
// calls that create, replace, cut or remove a file in the folder and kills
// the host after the N-th; single failing calls come from strace's fault
// injection, attached to the host just before its stop.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host/crash_interposer_support.h"
#include "host/host_scene_support.h"
#include "host/meeting_files_support.h"
#include "quorvel/common/wav_header.h"

namespace quorvel::testing_support {
namespace {

namespace fs = std::filesystem;

const std::string JFK_WAV = QUORVEL_DEPS_DIR "/whisper.cpp/bindings/go/samples/jfk.wav";
// The earlier meeting: two seconds on each track and in the recording.
constexpr double EARLIER_SECONDS = 2.0;
// What a take records: two seconds of each source.
constexpr size_t TAKE_SYSTEM_SAMPLES = 96000;
constexpr size_t TAKE_MICROPHONE_SAMPLES = 32000;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t begin = 0;
    for (size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1)
        lines.push_back(text.substr(begin, end - begin));
    return lines;
}

// The samples after a track's 44-byte header, whatever its size field says
// (a killed recorder leaves it unfinished).
std::vector<int16_t> samples_as_written(const std::string& path) {
    const std::string bytes = read_text(path);
    if (bytes.size() <= common::WAV_HEADER_BYTES) return {};
    return common::decode_pcm16_le(
        std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())
            .subspan(common::WAV_HEADER_BYTES));
}

// A counted step with the random part of a temporary name masked, so that
// two runs can be compared.
std::string masked(const std::string& step) {
    std::string out;
    for (size_t at = 0; at < step.size();) {
        const bool uuid = at + 36 <= step.size() && step[at + 8] == '-' && step[at + 13] == '-' &&
                          step[at + 18] == '-' && step[at + 23] == '-';
        out += uuid ? "*" : step.substr(at, 1);
        at += uuid ? 36 : 1;
    }
    return out;
}

std::vector<int16_t> joined(std::vector<int16_t> earlier, size_t padded_to,
                            const std::vector<int16_t>& take) {
    if (earlier.size() < padded_to) earlier.resize(padded_to, 0);
    earlier.insert(earlier.end(), take.begin(), take.end());
    return earlier;
}

double span_rms(const std::vector<int16_t>& samples, double from_seconds, double to_seconds) {
    const size_t begin = std::min(samples.size(), size_t(from_seconds * 48000));
    const size_t end = std::min(samples.size(), size_t(to_seconds * 48000));
    return rms(std::vector<int16_t>(samples.begin() + begin, samples.begin() + end));
}

// A transcript's lines as what they say and when, without the ids that
// carry the take's start time.
std::vector<std::string> said_when(const std::string& transcript) {
    std::vector<std::string> said;
    for (const JsonValue& line : json_lines(transcript)) {
        said.push_back(member_text(line, "source") + " " +
                       std::to_string(line.find("startTimeSeconds")->as_f64()) + "-" +
                       std::to_string(line.find("endTimeSeconds")->as_f64()) + " " +
                       member_text(line, "text"));
    }
    return said;
}

struct Take {
    std::vector<int16_t> system;
    std::vector<int16_t> microphone;
};

class HostTakeJoin : public ::testing::Test {
protected:
    void SetUp() override {
        const std::vector<int16_t> jfk = wav_samples(JFK_WAV);
        ASSERT_GT(jfk.size(), 16000u * 8) << JFK_WAV;
        write_speech_sources(directory_, jfk);
        earlier_.system.assign(jfk.begin() + 16000, jfk.begin() + 16000 + 96000);
        earlier_.microphone.assign(jfk.begin() + 48000, jfk.begin() + 80000);
        // Unless a test needs transcripts, every server exits at once: the
        // takes' transcripts fail quickly, their audio is joined all the same.
        broken_server_ = directory_.write_file("broken-server.sh", "#!/bin/sh\nexit 1\n");
        ::chmod(broken_server_.c_str(), 0755);
        write_earlier_meeting();
        kept_ = directory_.path() + "/kept";
    }

    std::string folder() const { return directory_.path() + "/meeting"; }
    std::string file(const std::string& name) const { return folder() + "/" + name; }
    std::string log_path() const { return directory_.path() + "/steps.log"; }

    // A stopped meeting: both tracks, its recording (a copy of the mix, as
    // an export without afconvert leaves it) and its metadata.
    void write_earlier_meeting() {
        fs::create_directories(folder());
        directory_.write_pcm16_wav("meeting/system-track.wav", 48000, 1, earlier_.system);
        directory_.write_pcm16_wav("meeting/microphone-track.wav", 16000, 1, earlier_.microphone);
        directory_.write_pcm16_wav("meeting/recording.mp3", 48000, 1, earlier_.system);
        directory_.write_file("meeting/capture-temp.wav", "");
        directory_.write_file("meeting/transcript.jsonl", "");
        directory_.write_file("meeting/metadata.json", R"({"startedAt":"2026-03-04T09:30:00Z"})");
    }

    // Keeps the folder as it is now, to be put back before every run.
    void keep_folder() {
        fs::remove_all(kept_);
        fs::copy(folder(), kept_, fs::copy_options::recursive);
    }
    void restore_folder() {
        fs::remove_all(folder());
        fs::copy(kept_, folder(), fs::copy_options::recursive);
    }

    // With `kill_after` set, the host runs under the step counter, killed
    // after that step unless it is 0.
    // With `transcribed`, the takes run the real server, so that a stop
    // whose transcripts succeed answers its join's failure.
    HostLineClient::Options host_options(std::optional<long> kill_after = std::nullopt,
                                         bool transcribed = false) const {
        HostLineClient::Options options =
            scene_host(directory_, recording_scene("far.wav", "near.wav"));
        for (std::string& entry : options.extra_env) {
            if (!transcribed && entry.rfind("QUOR_VEL_STT_SERVER_PATH=", 0) == 0)
                entry = "QUOR_VEL_STT_SERVER_PATH=" + broken_server_;
        }
        options.read_timeout_ms = 240'000;
        if (!kill_after) return options;
        kill_after_file_step(options, folder(), *kill_after, log_path());
        return options;
    }

    std::string resume_line() const {
        return R"({"id":"s","command":"startSession","title":"Weekly Sync",)"
               R"("startedAt":"2026-03-04T11:00:00Z","targetDirectory":")" +
               folder() +
               R"(","resume":true,"transcriptionConfiguration":{"modelIdentifier":"m",)"
               R"("modelPath":")" +
               MODEL_PATH + R"("}})";
    }

    // Starts a resumed take; its answer, empty when the host died first.
    static std::string start(HostLineClient& host, const std::string& line) {
        EXPECT_TRUE(host.send_line(line));
        return read_until_response(host, "s").back();
    }

    static bool started(const std::string& answer) {
        return answer.rfind(R"({"type":"response","id":"s","ok":true)", 0) == 0;
    }

    // Records a resumed take until its tracks hold every sample of the
    // sources; what they hold.
    Take record_resumed_take(HostLineClient& host) {
        const std::string answer = start(host, resume_line());
        EXPECT_TRUE(started(answer)) << answer;
        EXPECT_TRUE(wait_until_tracks_recorded(file("system-track.resume.wav"), TAKE_SYSTEM_SAMPLES,
                                               file("microphone-track.resume.wav"),
                                               TAKE_MICROPHONE_SAMPLES));
        return {samples_as_written(file("system-track.resume.wav")),
                samples_as_written(file("microphone-track.resume.wav"))};
    }

    // Records a resumed take and stops it with the host under the step
    // counter, killed after step `kill_after` unless it is 0; what the take
    // recorded.
    Take stop_counted_resumed_take(long kill_after, bool transcribed = false) {
        fs::remove(log_path());
        HostLineClient host(host_options(kill_after, transcribed));
        const Take take = record_resumed_take(host);
        const std::string answer = stop_recording(host, "stop");
        if (kill_after == 0) {
            EXPECT_NE(answer, "");
            EXPECT_EQ(host.wait_exit(), 0);
        } else {
            EXPECT_EQ(answer, "");
            EXPECT_EQ(host.wait_exit(), -SIGKILL);
            EXPECT_EQ(logged_steps().size(), size_t(kill_after));
        }
        return take;
    }

    std::vector<std::string> logged_steps() const {
        std::vector<std::string> steps;
        for (const std::string& line : lines_of(read_text(log_path())))
            steps.push_back(masked(line.substr(line.find(' ') + 1)));
        return steps;
    }

    // The counted steps of a join, by their numbers: from the first merged
    // track it writes to the removal of its record.
    std::vector<long> join_steps(const std::vector<std::string>& steps) const {
        std::vector<long> numbers;
        for (size_t i = 0; i < steps.size(); ++i) {
            const bool first = steps[i] == "create " + file("system-track.combining");
            if (first || !numbers.empty()) numbers.push_back(long(i + 1));
            if (steps[i] == "unlink " + file(".take-join.json")) return numbers;
        }
        ADD_FAILURE() << "no join among " << steps.size() << " steps";
        return {};
    }

    // The next resume's start: the folder must then hold the earlier
    // meeting and the take once each, the take at the same time on both
    // tracks and in the recording. The application then goes away.
    void expect_next_resume_joins_once(const Take& take) {
        HostLineClient host(host_options());
        const std::string answer = start(host, resume_line());
        ASSERT_TRUE(started(answer)) << answer;
        const size_t offset_48k = size_t(std::llround(EARLIER_SECONDS * 48000));
        const size_t offset_16k = size_t(std::llround(EARLIER_SECONDS * 16000));
        const std::vector<int16_t> system = wav_samples(file("system-track.wav"));
        const std::vector<int16_t> microphone = wav_samples(file("microphone-track.wav"));
        EXPECT_EQ(system.size(), offset_48k + take.system.size());
        EXPECT_TRUE(system == joined(earlier_.system, offset_48k, take.system));
        EXPECT_EQ(microphone.size(), offset_16k + take.microphone.size());
        EXPECT_TRUE(microphone == joined(earlier_.microphone, offset_16k, take.microphone));

        const std::string program = QUORVEL_NATIVE_HOST_PATH;
        const std::string afconvert = program.substr(0, program.rfind('/')) + "/afconvert";
        const std::string decoded = directory_.path() + "/decoded.wav";
        fs::remove(decoded);
        ASSERT_EQ(std::system(("'" + afconvert + "' -f WAVE -d LEI16@48000 -c 1 '" +
                               file("recording.mp3") + "' '" + decoded + "'")
                                  .c_str()),
                  0);
        const std::vector<int16_t> recording = wav_samples(decoded);
        const double seconds = double(recording.size()) / 48000;
        const double take_seconds = double(take.system.size()) / 48000;
        EXPECT_NEAR(seconds, EARLIER_SECONDS + take_seconds, 0.1);
        EXPECT_GT(span_rms(recording, 0.0, EARLIER_SECONDS), 100.0);
        EXPECT_GT(span_rms(recording, EARLIER_SECONDS, EARLIER_SECONDS + take_seconds), 100.0);
        for (const char* gone : {".take-join.json", "system-track.combining",
                                 "microphone-track.combining", "recording.resume.mp3"})
            EXPECT_FALSE(exists(file(gone))) << gone;
        for (const fs::directory_entry& entry : fs::directory_iterator(folder()))
            EXPECT_NE(entry.path().filename().string().rfind("..take-join.json.", 0), 0u);
        EXPECT_EQ(host.wait_exit(), 0);
    }

    SceneDirectory directory_;
    Take earlier_;
    std::string broken_server_;
    std::string kept_;
};

TEST_F(HostTakeJoin, ResumedStopKilledAtEachStepOfItsJoinIsJoinedOnceByTheNextResume) {
    keep_folder();
    // One stop counted whole, to find its join's steps.
    const Take take = stop_counted_resumed_take(0);
    const std::vector<std::string> steps = logged_steps();
    const std::vector<long> kill_points = join_steps(steps);
    ASSERT_GE(kill_points.size(), 7u);
    for (const long step : kill_points) {
        SCOPED_TRACE("killed after step " + std::to_string(step) + ": " + steps[step - 1]);
        restore_folder();
        const Take killed = stop_counted_resumed_take(step);
        ASSERT_TRUE(killed.system == take.system && killed.microphone == take.microphone);
        ASSERT_FALSE(HasFailure());
        EXPECT_EQ(logged_steps().back(), steps[step - 1]);
        expect_next_resume_joins_once(take);
        if (HasFailure()) return;
    }
}

// A transcribed resumed stop killed after any file step from the start of
// its work on the folder to the end of its join: the next resume joins the
// take once, under the take's lines, at the offset they were timed from.
// The lines are there once, and are missing only when the kill came before
// they were written and before the take's audio was in place.
TEST_F(HostTakeJoin, TranscribedResumedStopKilledAtEachStepKeepsItsLinesOverTheTakeJoinedOnce) {
    keep_folder();
    const Take take = stop_counted_resumed_take(0, true);
    const std::string take_lines = read_text(file("transcript.jsonl"));
    ASSERT_FALSE(json_lines(take_lines).empty());
    for (const JsonValue& line : json_lines(take_lines))
        ASSERT_EQ(member_text(line, "id").rfind("take-", 0), 0u);
    const std::vector<std::string> steps = logged_steps();
    const std::vector<long> join = join_steps(steps);
    ASSERT_FALSE(join.empty());
    // The first step of the stop's own records, and the step after which
    // the take's lines are written (the transcript is appended first).
    long first = join.front();
    long lines_written = 0;
    for (long n = 1; n <= long(steps.size()); ++n) {
        const std::string& step = steps[size_t(n - 1)];
        if (n < first && step.find("resume-take.json") != std::string::npos) first = n;
        if (lines_written == 0 && step == "create " + file("speaker-segments.jsonl"))
            lines_written = n;
    }
    ASSERT_GT(lines_written, 0);
    for (long step = first; step <= join.back(); ++step) {
        SCOPED_TRACE("killed after step " + std::to_string(step) + ": " + steps[step - 1]);
        restore_folder();
        const Take killed = stop_counted_resumed_take(step, true);
        ASSERT_TRUE(killed.system == take.system && killed.microphone == take.microphone);
        ASSERT_FALSE(HasFailure());
        EXPECT_EQ(logged_steps().back(), steps[step - 1]);
        const std::string left = read_text(file("transcript.jsonl"));
        const bool lines_expected = step >= std::min(lines_written, join.front());
        EXPECT_EQ(said_when(left),
                  lines_expected ? said_when(take_lines) : std::vector<std::string>{});
        expect_next_resume_joins_once(take);
        EXPECT_EQ(read_text(file("transcript.jsonl")), left);
        EXPECT_FALSE(exists(file("resume-take.json")));
        if (HasFailure()) return;
    }
}

TEST_F(HostTakeJoin, ResumeKilledAtEachStepOfJoiningALeftTakeIsJoinedOnceByTheNextResume) {
    // A resumed take whose host died before its stop: the next resume joins it.
    Take take;
    {
        HostLineClient host(host_options());
        take = record_resumed_take(host);
        ASSERT_EQ(::kill(host.pid(), SIGKILL), 0);
        EXPECT_EQ(host.wait_exit(), -SIGKILL);
    }
    keep_folder();
    {
        fs::remove(log_path());
        HostLineClient host(host_options(0));
        const std::string answer = start(host, resume_line());
        ASSERT_TRUE(started(answer)) << answer;
        EXPECT_EQ(host.wait_exit(), 0);
    }
    const std::vector<std::string> steps = logged_steps();
    const std::vector<long> kill_points = join_steps(steps);
    ASSERT_GE(kill_points.size(), 7u);
    for (const long step : kill_points) {
        SCOPED_TRACE("killed after step " + std::to_string(step) + ": " + steps[step - 1]);
        restore_folder();
        fs::remove(log_path());
        HostLineClient host(host_options(step));
        EXPECT_EQ(start(host, resume_line()), "");
        EXPECT_EQ(host.wait_exit(), -SIGKILL);
        ASSERT_EQ(logged_steps().size(), size_t(step));
        expect_next_resume_joins_once(take);
        if (HasFailure()) return;
    }
}

// strace attached to a running host, failing one call of the named
// system calls that touches `path`; ended when this ends.
class InjectedFailure {
public:
    InjectedFailure(pid_t host, const std::string& calls, const std::string& error,
                    const std::string& path, const std::string& log) {
        const std::string pid = std::to_string(host);
        const std::string inject = "inject=" + calls + ":error=" + error + ":when=1";
        const std::string trace = "trace=" + calls;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execlp("strace", "strace", "-qq", "-o", log.c_str(), "-p", pid.c_str(), "-P",
                     path.c_str(), "-e", trace.c_str(), "-e", inject.c_str(), nullptr);
            ::_exit(127);
        }
        // The host's calls count only once strace holds it; a strace that
        // could not attach has ended.
        const std::string status = "/proc/" + pid + "/status";
        const std::string traced = "TracerPid:\t" + std::to_string(pid_) + "\n";
        for (int i = 0; i < 3000; ++i) {
            attached_ = read_text(status).find(traced) != std::string::npos;
            if (attached_) return;
            int ended = 0;
            if (::waitpid(pid_, &ended, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~InjectedFailure() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    bool attached() const { return attached_; }

private:
    pid_t pid_ = -1;
    bool attached_ = false;
};

TEST_F(HostTakeJoin, OneFailingCallOfAResumedStopsJoinKeepsTheTakeForTheNextResume) {
    struct Case {
        std::string name;
        std::string calls;
        std::string error;
        std::string path;  // in the folder
        std::string answer_error;
        // Files the failed stop leaves, besides the folder's own.
        std::vector<std::string> left;
    };
    const std::vector<Case> cases = {
        // No free descriptor when the earlier system track is opened: it is
        // there, so it is not taken for an empty one.
        {"earlier track cannot be opened",
         "openat",
         "EMFILE",
         "system-track.wav",
         "cannot read the earlier track system-track.wav",
         {"system-track.resume.wav", "microphone-track.resume.wav"}},
        // The microphone track's rename fails once the join is committed.
        {"microphone track cannot be renamed",
         "rename,renameat,renameat2",
         "EIO",
         "microphone-track.combining",
         "cannot put microphone-track.wav in place",
         {".take-join.json", "microphone-track.combining", "recording.resume.mp3",
          "system-track.resume.wav", "microphone-track.resume.wav"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder());
        write_earlier_meeting();
        HostLineClient host(host_options(std::nullopt, true));
        const Take take = record_resumed_take(host);
        std::string answer;
        {
            InjectedFailure failure(host.pid(), c.calls, c.error, file(c.path),
                                    directory_.path() + "/strace.log");
            ASSERT_TRUE(failure.attached())
                << "strace could not attach to the host (is ptrace allowed here?)";
            answer = stop_recording(host, "stop");
        }
        EXPECT_NE(read_text(directory_.path() + "/strace.log").find("(INJECTED)"),
                  std::string::npos);
        EXPECT_EQ(answer.rfind(
                      R"({"type":"response","id":"stop","ok":false,"error":")" + c.answer_error, 0),
                  0u)
            << answer;
        EXPECT_EQ(host.wait_exit(), 0);
        for (const std::string& name : c.left) EXPECT_TRUE(exists(file(name))) << name;
        EXPECT_TRUE(wav_samples(file("microphone-track.wav")) == earlier_.microphone);
        expect_next_resume_joins_once(take);
    }
}

}  // namespace
}  // namespace quorvel::testing_support

/*
 * Checks that echo removal swaps the microphone track only after a successful tool run that
 * reports it applied, and that other outcomes leave the recording's bytes alone. The fixture puts
 * two tiny tracks in a scratch directory, and each test that runs a tool points
 * STT_SERVER_PATH_VARIABLE at a script or program before calling remove_speaker_echo. The result
 * is then read back from three places: the return value, the lines logged to the captured standard
 * error, and the files left on disk. One test runs the built server over real recordings instead
 * of a script; the path and time limit tests start no process.
 */
#include "lib/echo/speaker_echo_removal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "lib/audio/track_test_support.h"
#include "lib/final_transcript/final_transcript_test_support.h"
#include "lib/stt/stt_server_process.h"
#include "lib/stt/stt_test_support.h"
#include "quorvel/common/testing/scoped_environment_variable.h"
#include "quorvel/common/testing/scratch_directory.h"

namespace quorvel::host {
namespace {

using common::testing_support::ScopedEnvironmentVariable;
using common::testing_support::ScratchDirectory;
using namespace testing_support;

// Only the last extension of the file name is swapped, so "microphone-track.resume.wav" keeps its
// ".resume". A name without an extension gains one, and the dot in the directory "/m.d" is not
// taken for the start of an extension.
TEST(EchoFreeTrackPath, ReplacesTheExtension) {
    EXPECT_EQ(echo_free_track_path("/m/microphone-track.wav"), "/m/microphone-track.echo-free.wav");
    EXPECT_EQ(echo_free_track_path("/m/microphone-track.resume.wav"),
              "/m/microphone-track.resume.echo-free.wav");
    EXPECT_EQ(echo_free_track_path("/m.d/track"), "/m.d/track.echo-free.wav");
}

// Holds a session whose two tracks lie in a scratch directory, a writer of tool scripts, and
// readers for what a run left behind. The tracks hold "rec" and "sys" rather than audio, which is
// enough because the scripts never read them, and a changed microphone track shows up as different
// text.
class SpeakerEchoRemovalTest : public ::testing::Test {
protected:
    // Also called by hand from the table test, so it has to be repeatable: it rewrites both tracks
    // whatever an earlier run left in them.
    void SetUp() override {
        session_.paths.microphoneTrack = (dir_.path() / "microphone-track.wav").string();
        session_.paths.systemTrack = (dir_.path() / "system-track.wav").string();
        write_bytes(session_.paths.microphoneTrack, {'r', 'e', 'c'});
        write_bytes(session_.paths.systemTrack, {'s', 'y', 's'});
    }

    // A stand-in tool: records its arguments, writes "echo-free" to its
    // output path when `writes_output`, prints `out` and `err`, then runs
    // `ending` ("exit 0", "kill -9 $$", ...).
    fs::path write_tool(const std::string& out, const std::string& err, bool writes_output,
                        const std::string& ending) {
        // The texts go through files that the script prints with cat, so quotes, newlines and
        // bytes that are not UTF-8 reach the host unchanged without any shell quoting.
        dir_.write_file("tool.out", out, fs::perms::owner_read | fs::perms::owner_write);
        dir_.write_file("tool.err", err, fs::perms::owner_read | fs::perms::owner_write);
        const std::string d = dir_.path().string();
        // The host passes "--cancel-echo", the microphone track, the system track and the output
        // path, which makes the output "$4". The arguments are recorded one per line, so a test
        // can compare them as a list of lines.
        return dir_.write_script("tool", "printf '%s\\n' \"$@\" > '" + d + "/tool.args'\n" +
                                             (writes_output ? "printf echo-free > \"$4\"\n" : "") +
                                             "cat '" + d + "/tool.out'\ncat '" + d +
                                             "/tool.err' >&2\n" + ending + "\n");
    }
    std::string microphone_track() const {
        const auto bytes = file_bytes(session_.paths.microphoneTrack);
        return std::string(bytes.begin(), bytes.end());
    }
    // Derives the name from the session's current microphone path, so it follows a test that
    // points the session at another track.
    bool echo_free_left() const {
        return fs::exists(echo_free_track_path(session_.paths.microphoneTrack));
    }

    // Must stay declared before stderr_, whose initializer uses its path: members are initialized
    // in the order of their declaration.
    ScratchDirectory dir_;
    ActiveSession session_;
    CapturedStderr stderr_{dir_.path() / "host-stderr"};
};

// Each case writes an output file, so a refused case also proves that a finished output is thrown
// away when the exit status or the report does not allow the swap.
TEST_F(SpeakerEchoRemovalTest, OnlyAReportOfExactlyOneObjectWithAppliedTrueReplacesTheTrack) {
    struct Case {
        const char* what;
        std::string out;
        std::string err;
        std::string ending;
        bool applied;
        // What is expected after the host's prefix; a newline in it means that the log holds more
        // than one line.
        std::string line;
    };
    const std::string report = R"({"applied":true,"lagMilliseconds":42.5,"matchingWindows":17})";
    // The last two cases print a valid applied report and still fail, because the exit status is
    // judged before the report is read. In the case that is not UTF-8, the byte FF is logged as
    // the replacement character EF BF BD, and that character in front of the object also makes the
    // parse fail.
    const Case cases[] = {
        {"applied", report + "\n", "", "exit 0", true, "echo report " + report},
        {"white space around", " \n\t" + report + "\n\n ", "", "exit 0", true,
         "echo report " + report},
        {"not applied",
         R"({"applied":false,"lagMilliseconds":0.0})"
         "\n",
         "", "exit 0", false, R"(echo report {"applied":false,"lagMilliseconds":0.0})"},
        {"applied as a string", R"({"applied":"true"})", "", "exit 0", false,
         R"(echo report {"applied":"true"})"},
        {"applied as a number", R"({"applied":1})", "", "exit 0", false,
         R"(echo report {"applied":1})"},
        {"applied missing", R"({"lagMilliseconds":1.0})", "", "exit 0", false,
         R"(echo report {"lagMilliseconds":1.0})"},
        {"not an object", "[true]", "", "exit 0", false, "echo report [true]"},
        {"two lines of JSON", report + "\n" + report + "\n", "", "exit 0", false,
         "echo report " + report + "\n" + report},
        {"text around", "report: " + report, "", "exit 0", false, "echo report report: " + report},
        {"not UTF-8", "\xff" + report, "", "exit 0", false, "echo report \xEF\xBF\xBD" + report},
        {"nothing printed", "", "", "exit 0", false, "echo report "},
        {"exit 3", report, "  Error: no usable reference\n", "exit 3", false,
         "echo removal failed: Error: no usable reference"},
        {"killed", report, "partial", "kill -9 $$", false, "echo removal failed: partial"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An applied case leaves "echo-free" in the microphone track, so the recording is put back
        // before each case.
        SetUp();
        const fs::path tool = write_tool(c.out, c.err, true, c.ending);
        ScopedEnvironmentVariable server_path(STT_SERVER_PATH_VARIABLE, tool.string());
        // A log file for each case keeps the lines of earlier cases out of the comparison.
        CapturedStderr log(dir_.path() / (std::string(c.what) + ".stderr"));

        EXPECT_EQ(remove_speaker_echo(session_, log.writer()), c.applied);
        // The prefix is written once for each message, not for each line, so the second line of
        // the two-line report is expected without it.
        EXPECT_EQ(file_lines(dir_.path() / (std::string(c.what) + ".stderr")), [&] {
            std::vector<std::string> lines;
            std::string text = "[QuorvelNativeHost] " + c.line;
            // Splits at newlines: "ab\nc" gives "ab" with end at 2, then "c" from 3, where find
            // returns npos. The length is then far too large, but substr stops at the end of the
            // text.
            for (size_t at = 0, end;; at = end + 1) {
                end = text.find('\n', at);
                lines.push_back(text.substr(at, end - at));
                if (end == std::string::npos) break;
            }
            return lines;
        }());
        EXPECT_EQ(microphone_track(), c.applied ? "echo-free" : "rec");
        EXPECT_FALSE(echo_free_left());
        EXPECT_EQ(file_lines(dir_.path() / "tool.args"),
                  (std::vector<std::string>{
                      "--cancel-echo", session_.paths.microphoneTrack, session_.paths.systemTrack,
                      (dir_.path() / "microphone-track.echo-free.wav").string()}));
    }
}

// The tool writes 300000 bytes to standard error and then as many to standard output, more than a
// pipe usually buffers. A host that read one stream to its end before the other would leave the
// tool blocked on a full pipe. The whole of the noise must also arrive in the log.
TEST_F(SpeakerEchoRemovalTest, ATalkativeToolIsReadToItsEnd) {
    const std::string noise(300000, 'x');
    const fs::path tool = write_tool("{\"applied\":true}", noise, true,
                                     "head -c 300000 /dev/zero | tr '\\0' y; exit 1");
    ScopedEnvironmentVariable server_path(STT_SERVER_PATH_VARIABLE, tool.string());
    EXPECT_FALSE(remove_speaker_echo(session_, stderr_.writer()));
    EXPECT_EQ(stderr_.host_lines(),
              (std::vector<std::string>{"[QuorvelNativeHost] echo removal failed: " + noise}));
}

TEST_F(SpeakerEchoRemovalTest, AToolPastItsLimitIsKilledAndTheRecordingKept) {
    // It has printed an applied report and written its output when it hangs.
    const fs::path tool = write_tool("{\"applied\":true}", "partial", true, "exec sleep 120");
    ScopedEnvironmentVariable server_path(STT_SERVER_PATH_VARIABLE, tool.string());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(remove_speaker_echo(session_, stderr_.writer(), std::chrono::seconds(3)));
    // Wide enough for a slow machine, yet well below the 120 seconds of the sleep, so passing
    // shows that the host did not wait for the tool to end by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));

    const std::string failed =
        "[QuorvelNativeHost] echo removal failed: " + tool.string() + " did not finish within 3 s";
    // What it wrote to standard error follows, when it got that far first.
    EXPECT_THAT(stderr_.host_lines(),
                ::testing::AnyOf(::testing::ElementsAre(failed),
                                 ::testing::ElementsAre(failed + ": partial")));
    EXPECT_EQ(microphone_track(), "rec");
    EXPECT_FALSE(echo_free_left());
}

TEST_F(SpeakerEchoRemovalTest, NothingAFailedOrKilledToolWroteIsLeftBehind) {
    // Two replacements in a row: "microphone-track.wav" becomes "microphone-track.echo-free.wav",
    // and then only its final "wav" gives way to "writing".
    const std::string temporary =
        echo_tool_temporary_path(echo_free_track_path(session_.paths.microphoneTrack));
    EXPECT_EQ(fs::path(temporary).filename(), "microphone-track.echo-free.writing");
    // One tool ends by itself with a failure, the other runs into the limit of two seconds; both
    // take the same cleanup at the end of remove_speaker_echo.
    for (const char* ending : {"exit 1", "exec sleep 120"}) {
        SCOPED_TRACE(ending);
        // The tool's unfinished output, as the echo mode names it.
        const fs::path tool = dir_.write_script(
            "tool", "printf part > \"${4%.wav}.writing\"\n" + std::string(ending) + "\n");
        ScopedEnvironmentVariable server_path(STT_SERVER_PATH_VARIABLE, tool.string());
        EXPECT_FALSE(remove_speaker_echo(session_, stderr_.writer(), std::chrono::seconds(2)));
        EXPECT_FALSE(fs::exists(temporary));
        EXPECT_EQ(microphone_track(), "rec");
    }
}

// The longer track is chosen by duration, not by sample count: 250 samples at 100 a second last
// 2.5 seconds, while 40 samples at 10 a second last 4. The limit is thus 60 + 4 = 64 seconds.
TEST(SpeakerEchoTimeLimit, IsAMinutePlusTheLongerTrack) {
    ScratchDirectory dir;
    ActiveSession session;
    session.paths.microphoneTrack = (dir.path() / "microphone-track.wav").string();
    session.paths.systemTrack = (dir.path() / "system-track.wav").string();
    write_track(session.paths.microphoneTrack, 100, std::vector<int16_t>(250));
    write_track(session.paths.systemTrack, 10, std::vector<int16_t>(40));
    EXPECT_EQ(speaker_echo_time_limit(session), std::chrono::milliseconds(64'000));
}

TEST_F(SpeakerEchoRemovalTest, AToolThatCannotStartOrATrackThatCannotBeReplacedKeepsTheRecording) {
    const fs::path not_executable =
        dir_.write_file("not-executable", "", fs::perms::owner_read | fs::perms::owner_write);
    {
        // Missing: the plain program name, looked up on a PATH without it.
        ScopedEnvironmentVariable server_path(STT_SERVER_PATH_VARIABLE,
                                              (dir_.path() / "missing").string());
        ScopedEnvironmentVariable search_path("PATH", dir_.path().string());
        EXPECT_FALSE(remove_speaker_echo(session_, stderr_.writer()));
    }
    {
        ScopedEnvironmentVariable server_path(STT_SERVER_PATH_VARIABLE, not_executable.string());
        EXPECT_FALSE(remove_speaker_echo(session_, stderr_.writer()));
    }
    // One line for each attempt, in order: the missing program first, then the file that exists
    // but lacks execute permission.
    EXPECT_EQ(stderr_.host_lines(),
              (std::vector<std::string>{
                  "[QuorvelNativeHost] echo removal could not start: No such file or directory "
                  "(os error 2)",
                  "[QuorvelNativeHost] echo removal could not start: Permission denied (os "
                  "error 13)"}));
    EXPECT_EQ(microphone_track(), "rec");

    // A microphone path the output cannot be renamed over.
    session_.paths.microphoneTrack = (dir_.path() / "occupied.wav").string();
    // A plain file cannot be renamed over a directory, so the swap fails at its last step.
    fs::create_directories(dir_.path() / "occupied.wav" / "inside");
    // The tool exits with 0 and reports the removal as applied, so the failure can only come from
    // replacing the track.
    ScopedEnvironmentVariable server_path(
        STT_SERVER_PATH_VARIABLE, write_tool("{\"applied\":true}", "", true, "exit 0").string());
    EXPECT_FALSE(remove_speaker_echo(session_, stderr_.writer()));
    EXPECT_FALSE(echo_free_left());
    EXPECT_TRUE(fs::is_directory(dir_.path() / "occupied.wav" / "inside"));
}

// Root mean square of the samples, used as a measure of loudness. The cast makes the product a
// double, and an empty track gives 0 instead of a division by zero. Samples 3 and -4 give the
// square root of 25 / 2, about 3.54.
double rms_of_track(const std::string& path) {
    const std::vector<int16_t> samples = samples_after_header(file_bytes(path));
    double sum = 0.0;
    for (const int16_t s : samples) sum += static_cast<double>(s) * s;
    return samples.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

// The shared recordings of a microphone that hears only the far end, in the
// shared-data folder the build found beside the checkout.
const fs::path AEC_RECORDINGS = fs::path(QUORVEL_SHARED_DATA_DIR) / "aec";

TEST_F(SpeakerEchoRemovalTest, TheRealServerRemovesTheEchoOfARecordedCallAndNotOfSilence) {
    // Missing recordings fail the test: a skip would let the real run go
    // unnoticed on a machine whose clone lies elsewhere.
    ASSERT_TRUE(fs::is_regular_file(AEC_RECORDINGS / "farend-singletalk-mic.wav"))
        << "the shared echo recordings are missing from " << AEC_RECORDINGS
        << "; configure with -DQUORVEL_SHARED_DATA_DIR=<the folder holding aec/>";
    ScopedEnvironmentVariable server_path(STT_SERVER_PATH_VARIABLE, QUORVEL_STT_SERVER_PATH);
    // SetUp has already created both tracks, and copy_file reports an error for an existing target
    // unless told to overwrite it.
    fs::copy_file(AEC_RECORDINGS / "farend-singletalk-mic.wav", session_.paths.microphoneTrack,
                  fs::copy_options::overwrite_existing);
    fs::copy_file(AEC_RECORDINGS / "farend-singletalk-reference.wav", session_.paths.systemTrack,
                  fs::copy_options::overwrite_existing);
    // Measured before the run, because a successful removal replaces this very file.
    const double recorded_rms = rms_of_track(session_.paths.microphoneTrack);

    ASSERT_TRUE(remove_speaker_echo(session_, stderr_.writer()));
    ASSERT_EQ(stderr_.host_lines().size(), 1u);
    // Searching backwards from position 0 can match only at the very start, so this tests for a
    // prefix without fixing the figures that follow.
    EXPECT_EQ(
        stderr_.host_lines()[0].rfind("[QuorvelNativeHost] echo report {\"applied\":true,", 0), 0u)
        << stderr_.host_lines()[0];
    EXPECT_FALSE(echo_free_left());
    const double echo_free_rms = rms_of_track(session_.paths.microphoneTrack);
    // The track holds only echo, so nearly all of it should go: a recorded level of 1000 has to
    // fall below 250.
    EXPECT_LT(echo_free_rms, recorded_rms / 4) << recorded_rms << " -> " << echo_free_rms;

    // A silent reference: nothing to remove.
    fs::copy_file(AEC_RECORDINGS / "farend-singletalk-mic.wav", session_.paths.microphoneTrack,
                  fs::copy_options::overwrite_existing);
    // Five seconds of zeros at 16000 samples a second.
    write_track(session_.paths.systemTrack, 16000, std::vector<int16_t>(16000 * 5, 0));
    const auto recorded = file_bytes(session_.paths.microphoneTrack);
    EXPECT_FALSE(remove_speaker_echo(session_, stderr_.writer()));
    // The captured log still holds the line of the first run, so the last line is the one to look
    // at.
    EXPECT_EQ(
        stderr_.host_lines().back().rfind("[QuorvelNativeHost] echo report {\"applied\":false,", 0),
        0u)
        << stderr_.host_lines().back();
    // Compared byte for byte, since an unapplied removal must not even rewrite the recording.
    EXPECT_EQ(file_bytes(session_.paths.microphoneTrack), recorded);
    EXPECT_FALSE(echo_free_left());
}

}  // namespace
}  // namespace quorvel::host

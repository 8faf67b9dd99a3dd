#include "lib/final_transcript/source_transcript.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "lib/audio/track_test_support.h"
#include "lib/final_transcript/final_transcript_test_support.h"
#include "lib/protocol/host_output_test_support.h"
#include "lib/stt/stt_server_process.h"
#include "lib/stt/stt_test_support.h"
#include "quorvel/common/testing/scoped_environment_variable.h"
#include "quorvel/common/testing/scratch_directory.h"

namespace quorvel::host {
namespace {

using common::testing_support::ScopedEnvironmentVariable;
using common::testing_support::ScratchDirectory;
using namespace testing_support;

class SourceTranscriptTest : public ::testing::Test {
protected:
    void SetUp() override {
        // With SIGPIPE ignored, a write to a server that has already exited fails with an error
        // instead of killing the whole test process. TearDown puts the earlier handler back.
        previous_sigpipe_ = signal(SIGPIPE, SIG_IGN);
        session_.transcription = test_model_configuration();
        session_.paths.microphoneTrack = (dir_.path() / "microphone-track.wav").string();
        session_.paths.systemTrack = (dir_.path() / "system-track.wav").string();
    }
    void TearDown() override { signal(SIGPIPE, previous_sigpipe_); }

    // A live transcriber over an input that has already ended, run to its
    // end with whatever server the environment names.
    LiveTranscriberHandle ended_live_transcriber(const std::string& source) {
        // The sender is moved into a variable that dies at its closing brace, so the queue has
        // lost its only sender before the transcriber starts and the receiver finds the end of
        // input.
        auto [sender, receiver] = make_capture_queue();
        { CaptureSender ended = std::move(sender); }
        auto ledger = open_chunk_ledger((dir_.path() / "stt-chunks.jsonl").string(), 0.0);
        // The ASSERT macros return without a value, so a helper that returns a handle has to use
        // EXPECT here.
        EXPECT_TRUE(ledger.ok());
        auto handle =
            spawn_live_transcriber(source, session_.transcription, std::move(receiver), *ledger,
                                   new_live_transcript_store(0.0), 48000.0, stderr_.writer());
        EXPECT_TRUE(handle.ok());
        while (!handle->has_ended()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The handle is given back only once the thread has ended. A caller may therefore change
        // the server variable right afterwards, as the soak test does, without affecting this run.
        return std::move(handle).value();
    }
    fs::path log() const { return dir_.path() / "server-log"; }

    // Members are built in the order they are declared: stderr_ needs the path of dir_, and
    // output_ is bound to events_, so both must come after what they use.
    ScratchDirectory dir_;
    ActiveSession session_;
    CapturedStderr stderr_{dir_.path() / "host-stderr"};
    StringWriter events_;
    HostOutput output_{events_};

private:
    sighandler_t previous_sigpipe_ = SIG_DFL;
};

TEST_F(SourceTranscriptTest, ALiveResultIsTakenWithEmptyIdsNumberedAndNoServerStarted) {
    // This is the tail shared by the segments, starting at the comma after the id and closing the
    // object, so that only the id differs from one segment to the next.
    const std::string seg = R"(,"text":"t","isPreview":false,"startTimeSeconds":0.0,)"
                            R"("endTimeSeconds":1.0})";
    const fs::path server = write_scripted_server(
        dir_, "stand-in", log(),
        "[{\"id\":\"\"" + seg + ",{\"id\":\"kept\"" + seg + ",{\"id\":\"\"" + seg + "]");
    ScopedEnvironmentVariable server_path(STT_SERVER_PATH_VARIABLE, server.string());
    LiveTranscriberHandle live = ended_live_transcriber("microphone");

    auto result =
        finish_source_transcript(session_, std::move(live), "microphone",
                                 session_.paths.microphoneTrack, output_, stderr_.writer());
    // The text after << is evaluated only when the assertion fails, so an empty failure is not
    // dereferenced.
    ASSERT_FALSE(result.failure) << result.failure->chain_text();
    // An empty id becomes the source name and the segment's position in the list, not a count of
    // empty ids. The kept id takes position 1, so the third segment is microphone-2.
    EXPECT_EQ(segment_ids(result.segments),
              (std::vector<std::string>{"microphone-0", "kept", "microphone-2"}));
    // Only the live transcriber's own server ran.
    EXPECT_EQ(file_lines(log()), (std::vector<std::string>{"started", "start_session",
                                                           "finalize_session", "shutdown"}));
    EXPECT_TRUE(events_.text.empty());
    EXPECT_TRUE(stderr_.host_lines().empty());
}

TEST_F(SourceTranscriptTest, WithoutALiveThreadAMissingTrackCostsTheFreshServerOnlyItsShutdown) {
    ScopedEnvironmentVariable server_path(
        STT_SERVER_PATH_VARIABLE, write_scripted_server(dir_, "stand-in", log(), "").string());
    // This test writes no system track, and without a live handle the saved track is the only
    // place a transcript could come from.
    auto result = finish_source_transcript(session_, std::nullopt, "system",
                                           session_.paths.systemTrack, output_, stderr_.writer());
    ASSERT_FALSE(result.failure) << result.failure->chain_text();
    EXPECT_TRUE(result.segments.empty());
    // A run without audio still reports progress once, with zero seconds processed, a zero total
    // and a zero share, so the share is not a division by the zero total.
    EXPECT_EQ(progress_events(events_.text), (std::vector<TranscriptionProgress>{{0, 0, 0}}));
    // The server is launched before the track turns out to have nothing to send, hence a start and
    // a shutdown with no session between them.
    EXPECT_EQ(file_lines(log()), (std::vector<std::string>{"started", "shutdown"}));
}

TEST_F(SourceTranscriptTest, LaunchErrorsComeBackUnchangedAndRunErrorsNameTheTrackOnlyAtStop) {
    // Both tracks hold 100 samples at 16000 a second, 6.25 ms of audio. That is enough for a run
    // to reach start_session; with no track, the server would get only its shutdown and could
    // refuse nothing.
    write_track(session_.paths.microphoneTrack, 16000, std::vector<int16_t>(100, 1));
    write_track(session_.paths.systemTrack, 16000, std::vector<int16_t>(100, 1));
    // The last argument names the request that the script refuses.
    const fs::path refusing = write_scripted_server(dir_, "refusing", log(), "", "start_session");
    // Without execute permission the launch itself fails with error 13, before any process can
    // write to the log.
    const fs::path not_executable =
        dir_.write_file("not-executable", "", fs::perms::owner_read | fs::perms::owner_write);
    const std::string refused =
        "Local transcription failed; recording was still saved. runtime_error: refused";
    const std::string no_launch = "failed to launch local STT server at " +
                                  not_executable.string() + ": Permission denied (os error 13)";
    struct Case {
        fs::path server;
        bool echo_free;
        std::string error;
    };
    // The refusal gains the track prefix only through finish_source_transcript; the echo-free call
    // returns it bare. The launch error reads the same through both, and those two runs add
    // nothing to the log, which ends with two groups of three lines.
    const Case cases[] = {
        {refusing, false, "failed to transcribe system track: " + refused},
        {refusing, true, refused},
        {not_executable, false, no_launch},
        {not_executable, true, no_launch},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server.string() + (c.echo_free ? " echo-free" : " system"));
        ScopedEnvironmentVariable server_path(STT_SERVER_PATH_VARIABLE, c.server.string());
        // One function returns a Result and the other a struct with an optional failure, so both
        // are brought to one form before the comparison.
        std::optional<common::Error> failure;
        if (c.echo_free) {
            auto result = transcribe_echo_free_microphone(session_, output_, stderr_.writer());
            if (!result.ok()) failure = std::move(result).error();
        } else {
            failure =
                finish_source_transcript(session_, std::nullopt, "system",
                                         session_.paths.systemTrack, output_, stderr_.writer())
                    .failure;
        }
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->chain_text(), c.error);
    }
    // Both refused runs stopped their server after the refusal.
    EXPECT_EQ(file_lines(log()),
              (std::vector<std::string>{"started", "start_session", "shutdown", "started",
                                        "start_session", "shutdown"}));
}

// With a silence limit of one second: a finalize may take longer than the
// limit while it recognizes the pushed audio (ten seconds per second of it
// on top), but a finalize that never comes ends the run at its bound, and
// the cancel and shutdown that follow are not sent to a server that
// stopped answering: it is killed.
TEST_F(SourceTranscriptTest, TheFinalizeWaitsForItsAudioButNotForAServerThatStoppedAnswering) {
    // The bound on a finalize is this limit plus ten times the length of the audio: 1 + 10 x 1.0 =
    // 11 seconds for the first run below, and 1 + 10 x 0.1 = 2 seconds for the second.
    ScopedEnvironmentVariable silence(STT_SERVER_SILENCE_VARIABLE, "1");
    const std::string finals = R"([{"id":"late","text":"t","isPreview":false,)"
                               R"("startTimeSeconds":0.0,"endTimeSeconds":1.0}])";
    // One second of audio: the finalize may take 11 seconds; it takes 2.
    write_track(session_.paths.systemTrack, 16000, std::vector<int16_t>(16000, 1));
    // The final argument makes the script wait two seconds before it answers the finalize. That is
    // past the silence limit of one second but well inside the bound of 11.
    ScopedEnvironmentVariable slow(
        STT_SERVER_PATH_VARIABLE,
        write_scripted_server(dir_, "slow", log(), finals, "", "2").string());
    auto result = finish_source_transcript(session_, std::nullopt, "system",
                                           session_.paths.systemTrack, output_, stderr_.writer());
    ASSERT_FALSE(result.failure) << result.failure->chain_text();
    EXPECT_EQ(segment_ids(result.segments), std::vector<std::string>{"late"});
    EXPECT_EQ(file_lines(log()),
              (std::vector<std::string>{"started", "start_session", "push_audio_chunk",
                                        "finalize_session", "shutdown"}));

    // A tenth of a second: the finalize may take two seconds.
    fs::remove(log());
    // 1600 samples at 16000 a second are 0.1 seconds, which gives the bound of 2 seconds quoted in
    // the expected error.
    write_track(session_.paths.systemTrack, 16000, std::vector<int16_t>(1600, 1));
    // This is set while the variable for the slow server is still in scope and takes its place for
    // the second run. Locals are destroyed in reverse order, so this one is undone first.
    ScopedEnvironmentVariable never(
        STT_SERVER_PATH_VARIABLE,
        write_scripted_server(dir_, "never", log(), finals, "", "never").string());
    result = finish_source_transcript(session_, std::nullopt, "system", session_.paths.systemTrack,
                                      output_, stderr_.writer());
    ASSERT_TRUE(result.failure);
    EXPECT_EQ(result.failure->chain_text(),
              "failed to transcribe system track: local STT server did not return a response "
              "frame: the speech-to-text server did not answer finalize_session within 2 seconds");
    EXPECT_EQ(file_lines(log()),
              (std::vector<std::string>{"started", "start_session", "push_audio_chunk",
                                        "finalize_session"}));
}

// Runs whisper.cpp on a whole saved track, which takes minutes on a small
// machine: a soak (the soak stage runs it).
class SourceTranscriptSoakTest : public SourceTranscriptTest {};

TEST_F(SourceTranscriptSoakTest, AFailedLiveRunFallsBackToTheSavedTrackOnARealServer) {
    const fs::path not_executable =
        dir_.write_file("not-executable", "", fs::perms::owner_read | fs::perms::owner_write);
    // The handle is declared outside the block because it must outlive the variable that names the
    // file that cannot be executed. The real server is named only after that block has closed.
    std::optional<LiveTranscriberHandle> live;
    {
        ScopedEnvironmentVariable server_path(STT_SERVER_PATH_VARIABLE, not_executable.string());
        live = ended_live_transcriber("system");
    }
    std::vector<int16_t> audio = jfk_at_48k();
    // The progress checks below expect steps at 5 and at 10 seconds and then a remainder, so the
    // recording has to be longer than 10 seconds.
    ASSERT_GT(audio.size(), 10u * 48000);
    write_track(session_.paths.systemTrack, 48000, audio);

    ScopedEnvironmentVariable server_path(STT_SERVER_PATH_VARIABLE, QUORVEL_STT_SERVER_PATH);
    auto result = finish_source_transcript(session_, std::move(live), "system",
                                           session_.paths.systemTrack, output_, stderr_.writer());
    ASSERT_FALSE(result.failure) << result.failure->chain_text();

    const std::string launch_error = "failed to launch local STT server at " +
                                     not_executable.string() + ": Permission denied (os error 13)";
    // The live thread said so when it failed, the fallback when it began.
    EXPECT_EQ(stderr_.host_lines(),
              (std::vector<std::string>{
                  "[QuorvelNativeHost] live system transcription failed: " + launch_error,
                  "[QuorvelNativeHost] live system transcription failed; falling back to saved "
                  "track: " +
                      launch_error}));
    // For example, 528000 samples would make 11.0 seconds, and the first step would then report
    // 5.0 of 11.0, a share of about 0.45.
    const double total = static_cast<double>(audio.size()) / 48000.0;
    const std::vector<TranscriptionProgress> progress = progress_events(events_.text);
    ASSERT_EQ(progress.size(), 4u);  // 5 s, 10 s, the rest, and after the finalize
    EXPECT_EQ(progress[0], (TranscriptionProgress{5.0, total, 5.0 / total}));
    EXPECT_EQ(progress[1], (TranscriptionProgress{10.0, total, 10.0 / total}));
    // Three sums of chunk lengths may land an ulp below the whole.
    EXPECT_DOUBLE_EQ(progress[2].processedSeconds, total);
    EXPECT_DOUBLE_EQ(progress[2].percentage, 1.0);
    // The event after the finalize is compared exactly, unlike the one before it, because it has
    // to carry the total itself and not a sum of chunks.
    EXPECT_EQ(progress[3], (TranscriptionProgress{total, total, 1.0}));
    ASSERT_FALSE(result.segments.empty());
    // What a real model recognizes is not fixed, so only the form of the segments is checked: an
    // id is filled in, none is a preview, and the source is still unset.
    for (const TranscriptSegment& segment : result.segments) {
        EXPECT_FALSE(segment.id.empty());
        EXPECT_FALSE(segment.isPreview);
        EXPECT_FALSE(segment.source.has_value());
        // A start time may lie up to one second past the end of the track.
        EXPECT_LT(segment.startTimeSeconds, total + 1.0);
    }
}

}  // namespace
}  // namespace quorvel::host

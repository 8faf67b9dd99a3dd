/*
 * Drives the live transcriber end to end: PCM goes into a capture queue, comes out as chunks sent
 * to a speech-to-text server process, and leaves traces in the result, the chunk ledger, the live
 * transcript store and standard error. Apart from the soak, which uses the real server, the runs
 * talk to small shell scripts whose command log or silence makes the outcome predictable. A feeder
 * thread supplies the audio and closes the queue by dropping its sender, which is how a run learns
 * that the audio is over. A chunk leaves three ledger lines, so line i belongs to chunk i / 3.
 */
#include "lib/live/live_transcriber.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "lib/live/live_test_support.h"
#include "lib/protocol/host_output_test_support.h"
#include "lib/stt/stt_test_support.h"
#include "quorvel/common/testing/scoped_environment_variable.h"
#include "quorvel/common/testing/scratch_directory.h"

namespace quorvel::host {
namespace {

using common::testing_support::ScopedEnvironmentVariable;
using common::testing_support::ScratchDirectory;
using namespace testing_support;

// How the stand-in server fails the push of one chunk.
enum class ChunkFailure {
    RefusedReply,       // its reply has success false
    SessionErrorEvent,  // an error event of the push's session comes first
    OtherSessionEvent,  // an error event of another session comes first
};

// A stand-in server: answers every frame, records "command id" lines in
// `commands`, answers the push of chunk 1 with two previews and a final,
// the finish with a final and a preview, and fails the push of chunk
// `fail_chunk` as `failure` says.
fs::path write_stand_in_server(const ScratchDirectory& dir, int fail_chunk,
                               ChunkFailure failure = ChunkFailure::RefusedReply) {
    const std::string log = (dir.path() / "commands").string();
    // The three placeholders are filled from left to right: id, text, preview flag. Each replace
    // below takes the first one still left, so their order must match this template.
    // segment("p-a", true) gives id "p-a", text "p-a text" and isPreview true, without quotes
    // since it is a JSON boolean.
    const std::string seg = R"({"id":"%s","text":"%s text","isPreview":%s,)"
                            R"("startTimeSeconds":0.5,"endTimeSeconds":1.0})";
    auto segment = [&](const std::string& id, bool preview) {
        std::string out = seg;
        out.replace(out.find("%s"), 2, id);
        out.replace(out.find("%s"), 2, id);
        out.replace(out.find("%s"), 2, preview ? "true" : "false");
        return out;
    };
    const std::string chunk_one = "[" + segment("p-a", true) + "," + segment("p-b", true) + "," +
                                  segment("final-1", false) + "]";
    const std::string finish =
        "[" + segment("finish-a", false) + "," + segment("finish-b", true) + "]";
    // "$session" is put into the script as it stands and expanded there by the shell, because the
    // reply that holds it is in double quotes. The session id is made at run time, so it cannot be
    // written in here.
    const std::string error_event_session =
        failure == ChunkFailure::OtherSessionEvent ? "another-session" : "$session";
    // A refused reply only swaps the body. The event variants first send a separate frame and then
    // still answer the push with success true, so whatever goes wrong in those runs comes from the
    // event alone.
    const std::string failing_push =
        failure == ChunkFailure::RefusedReply
            ? "      body='\"success\":false,\"error\":{\"code\":\"runtime_error\","
              "\"message\":\"Chunk refused.\"}' ;;\n"
            : "      reply=\"{\\\"version\\\":4,\\\"id\\\":\\\"streaming-events\\\","
              "\\\"success\\\":true,\\\"event\\\":{\\\"eventType\\\":\\\"error\\\","
              "\\\"sessionID\\\":\\\"" +
                  error_event_session +
                  "\\\",\\\"error\\\":{\\\"code\\\":\\\"runtime_error\\\","
                  "\\\"message\\\":\\\"failed to load whisper model at /m\\\"}}}\"\n" +
                  testing_support::SEND_REPLY_FRAME + "      body='\"success\":true' ;;\n";
    return dir.write_script(
        "stand-in-" + std::to_string(fail_chunk) + "-" + std::to_string(int(failure)),
        for_each_request((dir.path() / "request").string(),
                         "  echo \"$command $id\" >> '" + log +
                             "'\n"
                             "  case \"$command:$id\" in\n"
                             "    push_audio_chunk:*-live-chunk-" +
                             std::to_string(fail_chunk) + "-*)\n" + failing_push +
                             "    push_audio_chunk:*-live-chunk-1-*) body='\"success\":true,"
                             "\"segments\":" +
                             chunk_one +
                             "' ;;\n"
                             "    finalize_session:*) body='\"success\":true,\"segments\":" +
                             finish +
                             "' ;;\n"
                             "    *) body='\"success\":true' ;;\n" +
                             testing_support::REPLY_WITH_BODY_THEN_END_AT_SHUTDOWN));
}

// Sends `samples` in blocks of `block` samples, waiting while the queue is
// full, until all are sent or the receiver let go; then lets go itself.
std::thread feed_queue(CaptureSender sender, std::vector<int16_t> samples, size_t block) {
    // The thread owns the sender, and the sender goes away with the thread's function object. That
    // closes the queue on either way out. With no samples the loop is skipped and the queue ends
    // without having carried a block.
    return std::thread([sender = std::move(sender), samples = std::move(samples), block]() mutable {
        for (size_t from = 0; from < samples.size(); from += block) {
            // The last block is cut to what is left: 96000 samples in blocks of 512 make 187 full
            // blocks and one of 256.
            PcmBlock pcm(
                samples.begin() + static_cast<ptrdiff_t>(from),
                samples.begin() + static_cast<ptrdiff_t>(std::min(samples.size(), from + block)));
            // A full queue means the transcriber is behind, so the same block is tried again after
            // a millisecond and no audio is lost. The return on Closed matters for failing runs:
            // the receiver is gone then, and without it this loop would spin for good and the
            // test's join would hang.
            for (;;) {
                const common::TrySendStatus status = sender.try_send(pcm);
                if (status == common::TrySendStatus::Sent) break;
                if (status == common::TrySendStatus::Closed) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    });
}

// A file that does not exist reads as no lines, since the stream fails to open and getline stops
// at once. Tests rely on this when they poll the ledger or expect it to be empty. A last line
// without a newline counts as well.
std::vector<std::string> read_lines(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> ids(const std::vector<TranscriptSegment>& segments) {
    std::vector<std::string> out;
    for (const TranscriptSegment& s : segments) out.push_back(s.id);
    return out;
}

// Gives each test its own scratch directory, store and captured standard error. A test that runs
// the transcriber several times shares them between its runs, so it must clear whatever it wants
// to count afresh.
class LiveTranscriberTest : public ::testing::Test {
protected:
    // Writing to a pipe whose reader has exited raises SIGPIPE, which by default would end the
    // whole test process. Ignored, the write fails with an error instead, which matters here
    // because servers are killed or quit early. The earlier handler is put back afterwards.
    void SetUp() override { previous_sigpipe_ = signal(SIGPIPE, SIG_IGN); }
    void TearDown() override { signal(SIGPIPE, previous_sigpipe_); }

    // Opens the ledger anew on the same path with every call, so two tasks of one test write to
    // one file. The store handle is taken from store_ at the time of the call, so a test that
    // wants a fresh store must assign it first.
    LiveTranscriberTask task(std::string source, double sample_rate, CaptureReceiver queue,
                             double offset = 0.0) {
        auto ledger = open_chunk_ledger(ledger_path().string(), offset);
        EXPECT_TRUE(ledger.ok());
        return LiveTranscriberTask{std::move(queue),
                                   test_model_configuration(),
                                   std::move(source),
                                   *ledger,
                                   store_,
                                   sample_rate,
                                   stderr_.writer()};
    }
    fs::path ledger_path() const { return dir_.path() / "stt-chunks.jsonl"; }

    // Must stay above stderr_, whose initialiser uses this directory's path: members are built in
    // the order of declaration. They are destroyed in reverse, so the capture ends before its
    // directory does.
    ScratchDirectory dir_;
    LiveTranscriptStoreHandle store_ = new_live_transcript_store(0.0);
    CapturedStderr stderr_{dir_.path() / "host-stderr"};

private:
    sighandler_t previous_sigpipe_ = SIG_DFL;
};

// Ten seconds through recognition on the test model, which takes minutes on
// a small machine: a soak (the soak stage runs it).
class LiveTranscriberSoak : public LiveTranscriberTest {};

TEST_F(LiveTranscriberSoak, StreamsOneSecondChunksToTheRealServerInMeetingTime) {
    ScopedEnvironmentVariable server_path(STT_SERVER_PATH_VARIABLE, QUORVEL_STT_SERVER_PATH);
    std::vector<int16_t> audio = jfk_at_48k();
    ASSERT_GT(audio.size(), 10u * 48000 + 1000);
    // Ten whole chunks of 48000 samples and a rest of 1000, so both a full and a short chunk are
    // covered. That makes 11 chunks.
    audio.resize(10 * 48000 + 1000);
    store_ = new_live_transcript_store(3600.0);

    // The store and the ledger are given the same offset of 3600 seconds separately: one shifts
    // segment times, the other chunk times.
    auto [sender, receiver] = make_capture_queue();
    std::thread feeder = feed_queue(std::move(sender), audio, 512);
    auto handle = spawn_live_transcriber(
        "microphone", clone_capture_transcription_configuration(test_model_configuration()),
        std::move(receiver), *open_chunk_ledger(ledger_path().string(), 3600.0), store_, 48000.0);
    ASSERT_TRUE(handle.ok()) << handle.error().chain_text();
    // The main thread flushes while the transcriber runs.
    StringWriter events;
    HostOutput output(events);
    // Returns only after has_ended was true before a drain, so by then the transcriber has merged
    // all it will merge. The joins that follow therefore have little left to wait for.
    ASSERT_TRUE(
        flush_live_transcript(*store_.store, output, [&] { return handle->has_ended(); }).ok());
    feeder.join();
    LiveTranscriptResult result = handle->join();
    ASSERT_TRUE(result.ok()) << result.error().chain_text();

    const std::vector<common::JsonValue> lines = read_ledger_lines(ledger_path().string());
    // 11 chunks with three lines each.
    ASSERT_EQ(lines.size(), 33u);
    const std::string session_id = lines[0].find("sessionID")->as_string();
    EXPECT_EQ(session_id.rfind("native-host-microphone-live-", 0), 0u) << session_id;
    const char* statuses[] = {"queued", "running", "completed"};
    for (size_t i = 0; i < lines.size(); ++i) {
        const common::JsonValue& line = lines[i];
        const uint64_t chunk = i / 3;
        const uint64_t count = chunk < 10 ? 48000 : 1000;
        EXPECT_EQ(line.find("status")->as_string(), statuses[i % 3]);
        EXPECT_EQ(line.find("chunkIndex")->as_unsigned(), chunk);
        EXPECT_EQ(line.find("chunkID")->as_string(),
                  session_id + ":microphone:" + std::to_string(chunk));
        EXPECT_EQ(line.find("sampleCount")->as_unsigned(), count);
        EXPECT_EQ(line.find("startTimeSeconds")->as_f64(), 3600.0 + static_cast<double>(chunk));
        EXPECT_EQ(line.find("endTimeSeconds")->as_f64(),
                  3600.0 + static_cast<double>(chunk * 48000 + count) / 48000.0);
        EXPECT_EQ(line.find("segmentCount")->is_null(), i % 3 != 2);
        EXPECT_TRUE(line.find("error")->is_null());
    }

    // The result keeps server times; the live transcript has meeting times.
    ASSERT_FALSE(result->empty());
    for (const TranscriptSegment& s : *result) {
        EXPECT_LT(s.startTimeSeconds, 60.0);
        EXPECT_FALSE(s.source.has_value());
    }
    // Cuts the output at newlines, one event to a line. Text after the last newline would not be
    // counted.
    const std::vector<std::string> event_lines = [&] {
        std::vector<std::string> out;
        for (size_t at = 0, end; (end = events.text.find('\n', at)) != std::string::npos;
             at = end + 1) {
            out.push_back(events.text.substr(at, end - at));
        }
        return out;
    }();
    // The result may be longer than the events, because it also holds the answer to the finish,
    // which is not merged into the store. The events must be its beginning in the same order, so
    // index i can be compared directly. The times can be compared exactly because labelling adds
    // the offset to the same start value.
    ASSERT_LE(event_lines.size(), result->size());
    for (size_t i = 0; i < event_lines.size(); ++i) {
        auto event = common::parse_json_value(event_lines[i]);
        ASSERT_TRUE(event.ok()) << event_lines[i];
        const common::JsonValue& segment = *event->find("event")->find("transcriptionSegment");
        EXPECT_EQ(segment.find("id")->as_string(), (*result)[i].id);
        EXPECT_EQ(segment.find("startTimeSeconds")->as_f64(),
                  (*result)[i].startTimeSeconds + 3600.0);
        EXPECT_EQ(segment.find("speakerLabel")->as_string(), "You");
    }
    // Everything final was flushed; previews are handed out on every drain.
    LiveTranscriptDrain first = drain_live_transcript(*store_.store);
    // The second drain shows the difference between the two kinds: finals leave the store when
    // drained, while previews are copied and stay.
    LiveTranscriptDrain second = drain_live_transcript(*store_.store);
    EXPECT_TRUE(first.liveSegments.empty());
    EXPECT_EQ(first.provisionalSegments, second.provisionalSegments);
}

TEST_F(LiveTranscriberTest, AFailedChunkIsLedgeredAndCancelsTheSession) {
    ScopedEnvironmentVariable server_path(STT_SERVER_PATH_VARIABLE,
                                          write_stand_in_server(dir_, 5).string());
    auto [sender, receiver] = make_capture_queue();
    // Seven seconds are more than the run will use: chunk 5 is refused, so the seventh is never
    // pushed. The feeder still ends, because it stops when the receiver lets go.
    std::thread feeder = feed_queue(std::move(sender), std::vector<int16_t>(7 * 48000, 100), 512);
    std::vector<TranscriptSegment> recognised_before_failure;
    // The result holds only the error on failure, so the segments recognised up to then come back
    // through the last argument.
    LiveTranscriptResult result = run_live_transcriber(task("system", 48000.0, std::move(receiver)),
                                                       nullptr, &recognised_before_failure);
    feeder.join();

    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().chain_text(),
              "Local transcription failed; recording was still saved. runtime_error: Chunk "
              "refused.");
    // What the chunks before the failure gave is kept: the final of chunk 1.
    EXPECT_EQ(ids(recognised_before_failure), std::vector<std::string>{"final-1"});
    const std::vector<common::JsonValue> lines = read_ledger_lines(ledger_path().string());
    ASSERT_EQ(lines.size(), 18u);
    for (size_t i = 0; i < 15; ++i) EXPECT_EQ(lines[i].find("chunkIndex")->as_unsigned(), i / 3);
    EXPECT_EQ(lines[5].find("segmentCount")->as_unsigned(), 3u);
    for (size_t i = 15; i < 18; ++i) {
        EXPECT_EQ(lines[i].find("chunkIndex")->as_unsigned(), 5u);
        EXPECT_TRUE(lines[i].find("segmentCount")->is_null());
    }
    EXPECT_EQ(lines[15].find("status")->as_string(), "queued");
    EXPECT_EQ(lines[16].find("status")->as_string(), "running");
    EXPECT_EQ(lines[17].find("status")->as_string(), "failed");
    EXPECT_EQ(lines[17].find("error")->as_string(), result.error().chain_text());

    // Only the command word is compared, since the ids differ from run to run. Six pushes for
    // chunks 0 to 5 are followed by cancel_session in place of finalize_session, and the server is
    // still shut down in order.
    std::vector<std::string> commands;
    for (const std::string& line : read_lines(dir_.path() / "commands")) {
        commands.push_back(line.substr(0, line.find(' ')));
    }
    EXPECT_EQ(commands,
              (std::vector<std::string>{"start_session", "push_audio_chunk", "push_audio_chunk",
                                        "push_audio_chunk", "push_audio_chunk", "push_audio_chunk",
                                        "push_audio_chunk", "cancel_session", "shutdown"}));
    // The merged final of chunk 1 reached the live transcript all the same.
    EXPECT_EQ(ids(drain_live_transcript(*store_.store).liveSegments),
              std::vector<std::string>{"final-1"});
}

// The worker's failures reach the host as error events between requests:
// one of the thread's own session fails the chunk whose exchange reads it
// (and the thread, which says so on standard error at once); one of
// another session changes nothing.
TEST_F(LiveTranscriberTest, AnErrorEventOfItsOwnSessionFailsTheChunkAndTheRun) {
    const std::string model_error =
        "Local transcription failed; recording was still saved. runtime_error: failed to load "
        "whisper model at /m";
    // The order of the two runs matters: the captured standard error is not cleared between them,
    // so the second run expects exactly the one line left by the first.
    for (ChunkFailure failure :
         {ChunkFailure::SessionErrorEvent, ChunkFailure::OtherSessionEvent}) {
        const bool fails = failure == ChunkFailure::SessionErrorEvent;
        SCOPED_TRACE(fails ? "own session" : "another session");
        // The server script appends to its command log, and the counts below are for one run, so
        // both files are removed first. Removing a file that is not there yet is no error, which
        // covers the first round.
        fs::remove(ledger_path());
        fs::remove(dir_.path() / "commands");
        ScopedEnvironmentVariable server_path(STT_SERVER_PATH_VARIABLE,
                                              write_stand_in_server(dir_, 2, failure).string());
        auto [sender, receiver] = make_capture_queue();
        std::thread feeder =
            feed_queue(std::move(sender), std::vector<int16_t>(4 * 48000, 100), 4800);
        LiveTranscriptResult result =
            run_live_transcriber(task("system", 48000.0, std::move(receiver)));
        feeder.join();

        const std::vector<common::JsonValue> lines = read_ledger_lines(ledger_path().string());
        std::vector<std::string> commands;
        for (const std::string& line : read_lines(dir_.path() / "commands")) {
            commands.push_back(line.substr(0, line.find(' ')));
        }
        if (fails) {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error().chain_text(), model_error);
            ASSERT_EQ(lines.size(), 9u);
            EXPECT_EQ(lines[8].find("chunkIndex")->as_unsigned(), 2u);
            EXPECT_EQ(lines[8].find("status")->as_string(), "failed");
            EXPECT_EQ(lines[8].find("error")->as_string(), model_error);
            EXPECT_EQ(commands.back(), "shutdown");
            EXPECT_EQ(commands[commands.size() - 2], "cancel_session");
            EXPECT_EQ(stderr_.host_lines(),
                      std::vector<std::string>{
                          "[QuorvelNativeHost] live system transcription failed: " + model_error});
        } else {
            ASSERT_TRUE(result.ok()) << result.error().chain_text();
            ASSERT_EQ(lines.size(), 12u);
            for (size_t i = 2; i < lines.size(); i += 3) {
                EXPECT_EQ(lines[i].find("status")->as_string(), "completed");
            }
            EXPECT_EQ(commands[commands.size() - 2], "finalize_session");
            // Only the line of the failed run above.
            EXPECT_EQ(stderr_.host_lines().size(), 1u);
        }
    }
}

// A transcriber that cannot start its server says so on standard error as
// it ends, naming the program, without a ledger line.
TEST_F(LiveTranscriberTest, AServerThatCannotBeLaunchedIsReportedAtOnce) {
    ScopedEnvironmentVariable server_path(STT_SERVER_PATH_VARIABLE, std::nullopt);
    // With no server path set, the program is looked up by name in PATH, which here holds just the
    // scratch directory. The message therefore names the bare program and not a path.
    ScopedEnvironmentVariable search_path("PATH", dir_.path().string());
    // No audio is fed, and the sender stays alive to the end of the test. The queue never closes
    // during the run, so the return can only come from the failed launch.
    auto [sender, receiver] = make_capture_queue();
    LiveTranscriptResult result =
        run_live_transcriber(task("microphone", 48000.0, std::move(receiver)));
    const std::string launch_error =
        "failed to launch local STT server at QuorvelSTTServer: No such file or directory (os "
        "error 2)";
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().chain_text(), launch_error);
    EXPECT_EQ(stderr_.host_lines(),
              std::vector<std::string>{
                  "[QuorvelNativeHost] live microphone transcription failed: " + launch_error});
    EXPECT_TRUE(read_lines(ledger_path()).empty());
}

// A server that opens the session and then never answers: the first chunk
// fails once the (shortened) silence limit passes, and the thread ends with
// that error instead of waiting on.
TEST_F(LiveTranscriberTest, AServerThatFallsSilentEndsTheThreadWithAnError) {
    // The script keeps reading its input after the first reply, so the push can be written in
    // full. What fails is the wait for the answer, not the write.
    ScopedEnvironmentVariable server_path(
        STT_SERVER_PATH_VARIABLE,
        dir_.write_script("falls-silent", answer_first_request_then("cat >/dev/null")).string());
    // One second of silence limit plus the ten seconds allowed for a push of one second gives the
    // 11 seconds in the message. The test really waits that long.
    ScopedEnvironmentVariable silence(STT_SERVER_SILENCE_VARIABLE, "1");
    auto [sender, receiver] = make_capture_queue();
    std::thread feeder = feed_queue(std::move(sender), std::vector<int16_t>(3 * 48000, 100), 512);
    LiveTranscriptResult result =
        run_live_transcriber(task("microphone", 48000.0, std::move(receiver)));
    feeder.join();

    ASSERT_FALSE(result.ok());
    // A one-second push may take the limit and ten seconds.
    EXPECT_EQ(result.error().chain_text(),
              "local STT server did not return a response frame: the speech-to-text server "
              "did not answer push_audio_chunk within 11 seconds");
    const std::vector<common::JsonValue> lines = read_ledger_lines(ledger_path().string());
    // Only chunk 0 reached the ledger, although three seconds were offered: after a failed chunk
    // no further one is queued.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].find("status")->as_string(), "queued");
    EXPECT_EQ(lines[1].find("status")->as_string(), "running");
    EXPECT_EQ(lines[2].find("status")->as_string(), "failed");
    EXPECT_EQ(lines[2].find("chunkIndex")->as_unsigned(), 0u);
    EXPECT_EQ(lines[2].find("error")->as_string(), result.error().chain_text());
}

// A server that opens the session and then neither reads nor answers, with
// a long limit: killing it through the handle ends the chunk in flight and
// the thread at once, well before the limit.
TEST_F(LiveTranscriberTest, KillingTheServerEndsTheThreadWithoutWaitingForTheLimit) {
    // With exec the sleep takes the place of the shell, so the kill reaches the very process that
    // holds the pipes. A sleep started as a child would outlive the shell and keep them open.
    ScopedEnvironmentVariable server_path(
        STT_SERVER_PATH_VARIABLE,
        dir_.write_script("falls-silent", answer_first_request_then("exec sleep 1000")).string());
    ScopedEnvironmentVariable silence(STT_SERVER_SILENCE_VARIABLE, "300");
    auto [sender, receiver] = make_capture_queue();
    LiveTranscriberTask t = task("system", 48000.0, std::move(receiver));
    // Spawned and not run in place, because the test needs the handle to kill the server while the
    // thread is waiting.
    auto handle = spawn_live_transcriber(t.source, t.configuration, std::move(t.queue), t.ledger,
                                         t.store, t.sampleRate, t.host_stderr);
    ASSERT_TRUE(handle.ok()) << handle.error().chain_text();
    // A chunk and a half: the first chunk waits on the server.
    ASSERT_EQ(sender.try_send(PcmBlock(72000, 100)), common::TrySendStatus::Sent);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Two lines, "queued" and "running", mean that chunk 0 is being handled. The deadline turns a
    // stuck thread into a failed assertion in place of an endless loop.
    while (read_lines(ledger_path()).size() < 2 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(read_lines(ledger_path()).size(), 2u);
    // The "running" line alone does not prove that the thread is already blocked on the server, so
    // it gets a moment to get there. That it has not ended afterwards shows that the kill below is
    // what ends it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_FALSE(handle->has_ended());

    // The kill comes while the queue is still open, so it has to break the exchange in flight. The
    // sender is dropped only after that, which closes the queue as the end of a recording would.
    handle->kill_server();
    { CaptureSender ended = std::move(sender); }
    // Well within the server's limit of 300 s.
    const auto ended_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls has_ended in place of calling join, which would block without limit if the kill had no
    // effect.
    while (!handle->has_ended() && std::chrono::steady_clock::now() < ended_by) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(handle->has_ended());
    LiveTranscriptResult result = handle->join();
    ASSERT_FALSE(result.ok());
    // "did not answer" is the wording of the silence limit, so its absence shows that the run
    // ended through the kill and not through a timeout.
    EXPECT_EQ(result.error().chain_text().find("did not answer"), std::string::npos)
        << result.error().chain_text();
    // The failure was the kill's doing: nothing to report.
    EXPECT_TRUE(stderr_.host_lines().empty());
    // The chunk in flight failed; the pending half second was never sent.
    const std::vector<common::JsonValue> lines = read_ledger_lines(ledger_path().string());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2].find("status")->as_string(), "failed");
    EXPECT_EQ(lines[2].find("chunkIndex")->as_unsigned(), 0u);
}

TEST_F(LiveTranscriberTest, CutsChunksOfOneSecondAtTheSourceRateAndSendsTheRestLast) {
    ScopedEnvironmentVariable server_path(STT_SERVER_PATH_VARIABLE,
                                          write_stand_in_server(dir_, -1).string());
    // The chunk sizes and start times are what the ledger must show for the given rate, sample
    // count and block size. Start times are samples sent before the chunk divided by the exact
    // rate, not by the rounded chunk length: at 0.4 Hz, sample 2 lies at 2 / 0.4 = 5.0 seconds.
    struct Case {
        double rate;
        size_t samples;
        size_t block;
        std::vector<uint64_t> chunk_sizes;
        std::vector<double> start_times;
    };
    const std::vector<Case> cases{
        // A rate below 0.5 still makes chunks of one sample.
        {0.4, 3, 2, {1, 1, 1}, {0.0, 2.5, 5.0}},
        // Nothing pending at the end: no extra chunk.
        {48000.0, 96000, 512, {48000, 48000}, {0.0, 1.0}},
        {44100.5, 44101 + 10, 4096, {44101, 10}, {0.0, 44101 / 44100.5}},
        // A queue that ends before any block: start and finish only.
        {48000.0, 0, 512, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        // The ledger, the command log and the store would otherwise carry lines and segments of
        // the case before into the counts below.
        fs::remove(ledger_path());
        fs::remove(dir_.path() / "commands");
        store_ = new_live_transcript_store(0.0);
        auto [sender, receiver] = make_capture_queue();
        std::thread feeder =
            feed_queue(std::move(sender), std::vector<int16_t>(c.samples, -7), c.block);
        LiveTranscriptResult result =
            run_live_transcriber(task("microphone", c.rate, std::move(receiver)));
        feeder.join();
        ASSERT_TRUE(result.ok()) << result.error().chain_text();

        const std::vector<common::JsonValue> lines = read_ledger_lines(ledger_path().string());
        // No chunks means no ledger lines, so the loop does not run for the empty queue and never
        // indexes the empty vectors.
        ASSERT_EQ(lines.size(), 3 * c.chunk_sizes.size());
        for (size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].find("sampleCount")->as_unsigned(), c.chunk_sizes[i / 3]);
            EXPECT_EQ(lines[i].find("startTimeSeconds")->as_f64(), c.start_times[i / 3]);
        }
        // The finish answer counts whole, previews included; the store never
        // sees it.
        std::vector<std::string> expected_ids{"finish-a", "finish-b"};
        if (c.chunk_sizes.size() > 1) {
            expected_ids.insert(expected_ids.begin(), "final-1");
            EXPECT_EQ(lines[5].find("segmentCount")->as_unsigned(), 3u);
        }
        EXPECT_EQ(ids(*result), expected_ids);
        const std::vector<std::string> commands = read_lines(dir_.path() / "commands");
        // Beside one push for each chunk there are start_session, finalize_session and shutdown: 5
        // commands for two chunks, 3 for none. The finish is therefore the last but one.
        ASSERT_EQ(commands.size(), c.chunk_sizes.size() + 3);
        EXPECT_EQ(commands[commands.size() - 2].rfind(
                      "finalize_session native-host-microphone-live-finish-", 0),
                  0u);
        LiveTranscriptDrain drain = drain_live_transcript(*store_.store);
        // Only the final of chunk 1 is in the store. "finish-a" is a final too, yet it appears in
        // the result alone.
        EXPECT_EQ(drain.liveSegments.size(), c.chunk_sizes.size() > 1 ? 1u : 0u);
    }
}

TEST_F(LiveTranscriberTest, TwoSourcesCountTheirChunksApartInOneLedger) {
    ScopedEnvironmentVariable server_path(STT_SERVER_PATH_VARIABLE,
                                          write_stand_in_server(dir_, -1).string());
    std::vector<std::thread> feeders;
    std::vector<LiveTranscriberHandle> handles;
    // At 0.4 Hz a chunk is one sample, so 30 samples make 30 chunks and a long ledger with very
    // little audio. Both threads share the store and the ledger file and run at the same time,
    // since neither is joined before both are started.
    for (const char* source : {"system", "microphone"}) {
        auto [sender, receiver] = make_capture_queue();
        feeders.push_back(feed_queue(std::move(sender), std::vector<int16_t>(30, 1), 3));
        LiveTranscriberTask t = task(source, 0.4, std::move(receiver));
        auto handle = spawn_live_transcriber(t.source, t.configuration, std::move(t.queue),
                                             t.ledger, t.store, t.sampleRate);
        ASSERT_TRUE(handle.ok());
        handles.push_back(std::move(*handle));
    }
    for (std::thread& feeder : feeders) feeder.join();
    for (LiveTranscriberHandle& handle : handles) {
        LiveTranscriptResult result = handle.join();
        ASSERT_TRUE(result.ok()) << result.error().chain_text();
        EXPECT_TRUE(handle.has_ended());
    }
    std::map<std::string, uint64_t> lines_of;
    for (const common::JsonValue& line : read_ledger_lines(ledger_path().string())) {
        const std::string source = line.find("source")->as_string();
        EXPECT_EQ(line.find("chunkIndex")->as_unsigned(), lines_of[source]++ / 3);
    }
    EXPECT_EQ(lines_of["system"], 90u);
    EXPECT_EQ(lines_of["microphone"], 90u);
}

// 44100.5 goes up to 44101 and 2.5 to 3, where rounding to even would give 2. 0.4 rounds to 0 and
// is raised to 1, as are zero, negative and NaN rates; a length of 0 could never use up any
// samples.
TEST(LiveChunkLength, RoundsHalvesAwayFromZeroAndIsAtLeastOne) {
    const std::vector<std::pair<double, uint64_t>> cases{
        {48000.0, 48000}, {44100.5, 44101}, {0.4, 1},          {0.5, 1},
        {2.5, 3},         {-5.0, 1},        {std::nan(""), 1}, {0.0, 1}};
    for (const auto& [rate, length] : cases) EXPECT_EQ(live_chunk_length(rate), length) << rate;
}

}  // namespace
}  // namespace quorvel::host

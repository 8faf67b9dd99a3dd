/*
 * Drives a server child through launch, exchange, stop and stderr forwarding: the real program for
 * the normal paths, small shell scripts for the ways a server can misbehave. The environment
 * variables are set before the launch, which reads the path and the silence limit once. After the
 * stop, the kept wait status tells a clean exit from a SIGKILL. The unresponsive field links the
 * steps: an exchange that misses its bound sets it, and later exchanges and the stop then skip
 * their waits.
 */
#include "lib/stt/stt_server_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/stt/stt_request_exchange.h"
#include "lib/stt/stt_request_ids.h"
#include "lib/stt/stt_test_support.h"
#include "quorvel/common/byte_stream.h"
#include "quorvel/common/file_io.h"
#include "quorvel/common/pcm16.h"
#include "quorvel/common/testing/scoped_environment_variable.h"
#include "quorvel/common/testing/scratch_directory.h"

namespace quorvel::host {
namespace {

using common::testing_support::ScopedEnvironmentVariable;
using common::testing_support::ScratchDirectory;

namespace fs = std::filesystem;

namespace testing_support {

// Forwarded lines land in a pipe the test reads back once every copy of
// the writer (the test's and the forwarder's) is gone.
class ForwardedStderr {
public:
    // Both pipe ends are owned from here on. The writer sits in an optional so that the read below
    // can destroy it while the object lives on.
    ForwardedStderr() {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        read_end_ = common::UniqueFd(fds[0]);
        writer_.emplace(common::UniqueFd(fds[1]));
    }
    const StderrLineWriter& writer() const { return *writer_; }
    // Drops the test's own writer first: while it is open the pipe has no end, and the loop would
    // block for good. The forwarder's copy goes when the server's stderr ends, so call this once
    // the server is stopped. writer() must not be used afterwards.
    std::string read_all_after_forwarders_end() {
        writer_.reset();
        common::FdReader reader(read_end_.get());
        std::string text;
        char buffer[4096];
        for (;;) {
            auto n = reader.read_some(buffer);
            if (!n.ok() || *n == 0) return text;
            text.append(buffer, *n);
        }
    }

private:
    common::UniqueFd read_end_;
    std::optional<StderrLineWriter> writer_;
};

// Blocks until the child has exited, without reaping it.
void wait_until_zombie(pid_t pid) {
    for (;;) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        // The state letter stands two places after the last ')'. The search runs from the back
        // because the process name, itself in parentheses, may hold a ')': in "12 (a)b) Z 1" the
        // last one is at 7 and the Z at 9. A stat file that cannot be read gives an empty text and
        // ends the wait too.
        const size_t paren = text.rfind(')');
        if (paren == std::string::npos || text.substr(paren + 2, 1) == "Z") return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Leaves the configuration, the samples and the sample rate unset; tests that start a session or
// push audio fill them in afterwards.
LocalSTTRequest request(std::string id, std::string command,
                        std::optional<std::string> session_id = std::nullopt) {
    LocalSTTRequest out;
    out.id = std::move(id);
    out.command = std::move(command);
    out.sessionID = std::move(session_id);
    return out;
}

// Meant for use after the stop, which has reaped the child, so the status is there at once. A
// child still running gives false rather than a block.
bool exited_with(SttServerProcess& server, int code) {
    auto status = server.child.try_wait();
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

// Death by another signal, such as SIGPIPE, does not count, so this holds only when the server was
// ended by force.
bool killed(SttServerProcess& server) {
    auto status = server.child.try_wait();
    return status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL;
}

}  // namespace testing_support

using namespace testing_support;
using namespace ::quorvel::host::testing_support;

class SttServerProcessTest : public ::testing::Test {
protected:
    // The host ignores SIGPIPE so that writing to a dead server is an error.
    void SetUp() override { previous_sigpipe_ = signal(SIGPIPE, SIG_IGN); }
    // Puts back what SetUp found, so that tests outside this fixture keep their own handling.
    void TearDown() override { signal(SIGPIPE, previous_sigpipe_); }

    StderrLineWriter host_stderr_;

private:
    sighandler_t previous_sigpipe_ = SIG_DFL;
};

class RealSttServerTest : public SttServerProcessTest {
protected:
    // Set before the test body runs, so each launch in it takes this path. If the file did not
    // exist, the lookup would fall back to the plain name and search PATH instead.
    ScopedEnvironmentVariable server_path_{STT_SERVER_PATH_VARIABLE, QUORVEL_STT_SERVER_PATH};
};

TEST_F(RealSttServerTest, AnswersHealthAndStopsWithAShutdownExchange) {
    auto server = launch_stt_server(host_stderr_);
    ASSERT_TRUE(server.ok()) << server.error().chain_text();
    // The launch sends nothing, so this first exchange is what shows that the server is up and
    // speaks the protocol.
    auto health = send_stt_request(*server, request("native-host-health", "health"));
    ASSERT_TRUE(health.ok()) << health.error().chain_text();
    EXPECT_TRUE(health->success);
    EXPECT_EQ(health->id, "native-host-health");
    EXPECT_TRUE(health->segments->empty());

    stop_stt_server(*server);
    // Exit code 0 means that the server left by itself after the shutdown exchange; the fallback
    // kill would have left a signal status instead.
    EXPECT_TRUE(exited_with(*server, 0));
    EXPECT_FALSE(server->requestPipe.valid());
    EXPECT_FALSE(server->responsePipe.valid());
}

// Streams a recording through recognition on the test model, which takes
// minutes on a small machine: a soak (the soak stage runs it).
class RealSttServerSoak : public RealSttServerTest {};

TEST_F(RealSttServerSoak, StreamsSpeechInOneSecondPushesIntoStampedSegments) {
    auto server = launch_stt_server(host_stderr_);
    ASSERT_TRUE(server.ok()) << server.error().chain_text();
    const std::string source = "microphone";
    const std::string session_id = live_session_id(source);

    LocalSTTRequest start = request(live_start_request_id(source), "start_session", session_id);
    start.configuration = test_model_configuration();
    auto started = send_stt_request(*server, start);
    ASSERT_TRUE(started.ok()) << started.error().chain_text();

    std::vector<LocalSTTSegment> segments;
    const std::vector<int16_t> audio = jfk_at_48k();
    // At 48000 samples a second this is more than ten seconds of speech, so the loop below makes
    // more than ten pushes.
    ASSERT_GT(audio.size(), 48000u * 10);
    uint64_t index = 0;
    // Each pass sends one second, the last one whatever is left. With 500000 samples, passes 0 to
    // 9 send 48000 each and pass 10, from 480000, sends min(48000, 20000) = 20000. The index goes
    // into the request id, so each push has its own.
    for (size_t from = 0; from < audio.size(); from += 48000, ++index) {
        const size_t count = std::min<size_t>(48000, audio.size() - from);
        LocalSTTRequest push =
            request(live_chunk_request_id(source, index), "push_audio_chunk", session_id);
        push.pcmSamples = pcm16_to_request_samples(std::span(audio).subspan(from, count));
        push.sampleRate = 48000.0;
        auto pushed = send_stt_request(*server, push);
        ASSERT_TRUE(pushed.ok()) << pushed.error().chain_text();
        // Segments arrive with the replies to pushes as well as with the last reply, so both are
        // gathered before anything is checked.
        for (LocalSTTSegment& s : *pushed->segments) segments.push_back(std::move(s));
    }
    auto finished = send_stt_request(
        *server, request(live_finish_request_id(source), "finalize_session", session_id));
    ASSERT_TRUE(finished.ok()) << finished.error().chain_text();
    for (LocalSTTSegment& s : *finished->segments) segments.push_back(std::move(s));

    ASSERT_FALSE(segments.empty());
    bool any_final = false;
    for (const LocalSTTSegment& s : segments) {
        EXPECT_EQ(s.sessionID, session_id);
        ASSERT_TRUE(s.chunkID.has_value());
        // Searching backwards from position 0 can match only at the very start, so a result of 0
        // means that the chunk id begins with the session id and a colon.
        EXPECT_EQ(s.chunkID->rfind(session_id + ":", 0), 0u) << *s.chunkID;
        EXPECT_EQ(s.eventType, s.isPreview ? "partial_segment" : "final_segment");
        EXPECT_EQ(s.retryState, "completed");
        EXPECT_LE(s.startTimeSeconds, s.endTimeSeconds);
        any_final = any_final || !s.isPreview;
    }
    // Previews alone would satisfy each check in the loop, so at least one final segment is asked
    // for as well.
    EXPECT_TRUE(any_final);

    stop_stt_server(*server);
    EXPECT_TRUE(exited_with(*server, 0));
}

TEST_F(RealSttServerTest, StopReadsPastTrailingEventsLargerThanThePipe) {
    auto server = launch_stt_server(host_stderr_);
    ASSERT_TRUE(server.ok()) << server.error().chain_text();
    // Every event of the session carries its id, so the session_finished
    // event alone outgrows the pipe's 64 KiB and blocks the server until read.
    const std::string session_id(80 * 1024, 's');
    LocalSTTRequest start = request("start", "start_session", session_id);
    start.configuration = test_model_configuration();
    ASSERT_TRUE(send_stt_request(*server, start).ok());
    LocalSTTRequest push = request("push", "push_audio_chunk", session_id);
    const std::vector<int16_t> audio = jfk_at_48k();
    // One second of audio is enough: the long session id, not the speech, is what makes the events
    // large.
    push.pcmSamples = pcm16_to_request_samples(std::span(audio).subspan(0, 48000));
    push.sampleRate = 48000.0;
    ASSERT_TRUE(send_stt_request(*server, push).ok());
    ASSERT_TRUE(send_stt_request(*server, request("finish", "finalize_session", session_id)).ok());
    // The stop begins once the pipe is all but full (its 16 pages rarely
    // hold the whole 64 KiB), so the server is stuck writing.
    for (int pending = 0; pending < 60 * 1024;) {
        // FIONREAD tells how many bytes wait in the pipe without taking any. Reading them here
        // would free the server and spoil the case; the loop goes on until at least 61440 are
        // pending.
        ASSERT_EQ(ioctl(server->responsePipe.get(), FIONREAD, &pending), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    stop_stt_server(*server);
    // A server stuck in its write cannot get to the shutdown request. A clean exit therefore shows
    // that the stop's exchange read the pending frames on its way to the reply; otherwise the stop
    // would have killed the server after its short wait.
    EXPECT_TRUE(exited_with(*server, 0));
}

TEST_F(RealSttServerTest, StopOfAServerThatDiedSinceTheLastExchangeRecordsItsEnd) {
    auto server = launch_stt_server(host_stderr_);
    ASSERT_TRUE(server.ok()) << server.error().chain_text();
    ASSERT_TRUE(send_stt_request(*server, request("h", "health")).ok());
    ASSERT_EQ(::kill(server->child.pid(), SIGKILL), 0);
    // The signal is sent before the death is complete. Without this wait the stop could still find
    // the server running and try a shutdown exchange, which is not the case meant here. The child
    // is left unreaped, so that the stop is the one to collect its status.
    wait_until_zombie(server->child.pid());

    stop_stt_server(*server);
    EXPECT_TRUE(killed(*server));
    EXPECT_FALSE(server->requestPipe.valid());
    EXPECT_FALSE(server->responsePipe.valid());
}

TEST_F(SttServerProcessTest, StopKillsAServerThatClosedItsOutputButKeepsRunning) {
    ScratchDirectory dir;
    ScopedEnvironmentVariable path(
        STT_SERVER_PATH_VARIABLE,
        dir.write_script("closes-stdout", "exec 1>&-\nexec sleep 600\n").string());
    auto server = launch_stt_server(host_stderr_);
    ASSERT_TRUE(server.ok()) << server.error().chain_text();
    // Once the script has closed its stdout, the wait for the shutdown reply meets the end of the
    // stream and fails without using up its time. The process itself sleeps on, so only the kill
    // ends it.
    stop_stt_server(*server);
    EXPECT_TRUE(killed(*server));
    EXPECT_FALSE(server->requestPipe.valid());
}

// The limit is shortened to one second. A server that reads its requests
// but never answers, and one that sends event frames without end but never
// the reply, both fail the exchange at its deadline; neither a later
// exchange nor the stop waits for them again: the stop kills them.
TEST_F(SttServerProcessTest, AServerThatNeverAnswersFailsAtItsDeadlineAndIsKilledAtStop) {
    ScratchDirectory dir;
    // The frames carry the id streaming-events, not that of the request, so none of them is the
    // reply and none may push the deadline back. Sending them uses processor time, so this server
    // is not an idle one: only the fixed deadline can end the exchange.
    const std::string flood =
        "cat >/dev/null &\n"
        "reply='{\"version\":4,\"id\":\"streaming-events\",\"success\":true,"
        "\"event\":{\"eventType\":\"progress\",\"sessionID\":\"s\"}}'\n"
        "while :; do\n" +
        SEND_REPLY_FRAME + "done\n";
    const std::vector<std::pair<std::string, std::string>> cases{
        {"never-answers", "cat >/dev/null\n"},
        {"floods", flood},
    };
    for (const auto& [name, script] : cases) {
        SCOPED_TRACE(name);
        ScopedEnvironmentVariable path(STT_SERVER_PATH_VARIABLE,
                                       dir.write_script(name, script).string());
        // One second bounds both the wait for the reply and the time without work. The script that
        // only reads is idle from the start, yet the deadline message is expected for it too,
        // because the exchange fixes its deadline before it starts the activity watch.
        ScopedEnvironmentVariable silence(STT_SERVER_SILENCE_VARIABLE, "1");
        auto server = launch_stt_server(host_stderr_);
        ASSERT_TRUE(server.ok()) << server.error().chain_text();
        EXPECT_EQ(server->silence_limit, std::chrono::seconds(1));

        const std::string missed =
            "the speech-to-text server did not answer health within 1 second";
        auto health = send_stt_request(*server, request("native-host-health", "health"));
        ASSERT_FALSE(health.ok());
        // The deadline may pass inside a frame too, where the error has no
        // context.
        const std::string text = health.error().chain_text();
        // Compares only the tail, so context in front of the message is accepted. The message has
        // 63 characters: from a text of 80 the last 63 are taken, starting at 17. A text shorter
        // than that is compared whole, where a plain subtraction would wrap around and make substr
        // throw.
        EXPECT_EQ(text.substr(text.size() - std::min(text.size(), missed.size())), missed) << text;
        EXPECT_EQ(server->unresponsive, missed);
        auto again = send_stt_request(*server, request("native-host-again", "health"));
        ASSERT_FALSE(again.ok());
        // This exchange returns the recorded error before it touches a pipe, so the text has no
        // context and can be compared exactly.
        EXPECT_EQ(again.error().chain_text(), missed);

        stop_stt_server(*server);
        // The shutdown exchange fails at once on the recorded error, so no shutdown is sent and
        // the kill follows directly.
        EXPECT_TRUE(killed(*server));
        EXPECT_FALSE(server->responsePipe.valid());
    }
}

// A request larger than the pipe to a server that never reads its input.
TEST_F(SttServerProcessTest, AServerThatStopsReadingFailsTheWriteAndIsKilledAtStop) {
    ScratchDirectory dir;
    ScopedEnvironmentVariable path(STT_SERVER_PATH_VARIABLE,
                                   dir.write_script("never-reads", "exec sleep 600\n").string());
    ScopedEnvironmentVariable silence(STT_SERVER_SILENCE_VARIABLE, "1");
    auto server = launch_stt_server(host_stderr_);
    ASSERT_TRUE(server.ok()) << server.error().chain_text();
    LocalSTTRequest push = request("native-host-push", "push_audio_chunk", "s");
    // The size matters, not the sound: the write has to fill the pipe and then wait, for only then
    // can the limit on a server that takes no bytes run out. A short request would fit into the
    // pipe and fail later, on the missing reply.
    push.pcmSamples = std::vector<float>(48000, 0.25f);
    push.sampleRate = 48000.0;
    auto pushed = send_stt_request(*server, push);
    ASSERT_FALSE(pushed.ok());
    EXPECT_EQ(pushed.error().chain_text(), "the speech-to-text server read nothing for 1 second");
    // The write's failure is recorded just as a missed reply is, so the stop does not try to write
    // a shutdown into the full pipe.
    EXPECT_EQ(server->unresponsive, "the speech-to-text server read nothing for 1 second");
    stop_stt_server(*server);
    EXPECT_TRUE(killed(*server));
}

// With the default limit of ten minutes, a server that answers shutdown
// but stays gets a few seconds, not the limit, before it is killed.
TEST_F(SttServerProcessTest, StopKillsAServerThatAnswersShutdownButDoesNotExit) {
    ScratchDirectory dir;
    ScopedEnvironmentVariable path(
        STT_SERVER_PATH_VARIABLE,
        dir.write_script("stays", answer_first_request_then("exec sleep 600")).string());
    // No value means unset, so a limit set outside the test cannot shorten this one; the check of
    // silence_limit below confirms it.
    ScopedEnvironmentVariable silence(STT_SERVER_SILENCE_VARIABLE, std::nullopt);
    auto server = launch_stt_server(host_stderr_);
    ASSERT_TRUE(server.ok()) << server.error().chain_text();
    ASSERT_EQ(server->silence_limit, std::chrono::seconds(STT_SERVER_SILENCE_LIMIT_SECONDS));
    // No request was sent before, so the shutdown is the first one the script sees and the one it
    // answers. The stop then waits min(5 s, 600 s) = 5 s for the exit and kills the sleeping
    // process.
    stop_stt_server(*server);
    // The shutdown was answered in time. Only the exit failed to come, and that is not recorded as
    // a missed exchange.
    EXPECT_FALSE(server->unresponsive);
    EXPECT_TRUE(killed(*server));
}

// With the default limit of ten minutes, a server that answered its
// request but does not answer shutdown, though it reads it, gets a few
// seconds, not the limit, before it is killed, with the worker in its
// group.
TEST_F(SttServerProcessTest, StopKillsAServerThatAnsweredEverythingButShutdownWithinSeconds) {
    ScratchDirectory dir;
    const fs::path worker_pid = dir.path() / "worker-pid";
    ScopedEnvironmentVariable path(
        STT_SERVER_PATH_VARIABLE,
        dir.write_script("mute-at-shutdown", "sleep 600 & echo $! > '" + worker_pid.string() +
                                                 "'\n" +
                                                 answer_first_request_then("exec cat >/dev/null"))
            .string());
    ScopedEnvironmentVariable silence(STT_SERVER_SILENCE_VARIABLE, std::nullopt);
    auto server = launch_stt_server(host_stderr_);
    ASSERT_TRUE(server.ok()) << server.error().chain_text();
    // The script writes the worker's pid before it answers its first request, so this reply also
    // tells that the file is ready to be read.
    ASSERT_TRUE(send_stt_request(*server, request("native-host-health", "health")).ok());
    pid_t worker = 0;
    std::ifstream(worker_pid) >> worker;
    ASSERT_GT(worker, 0);
    // The server leads its own group, so its pid is the group's id too. The worker inherited that
    // group, and this is what lets one kill reach both.
    const pid_t group = server->child.pid();
    EXPECT_EQ(::getpgid(group), group);
    EXPECT_EQ(::getpgid(worker), group);

    const auto started = std::chrono::steady_clock::now();
    // The missing reply costs 5 s. The wait for the exit is skipped, as it follows only an
    // answered shutdown.
    stop_stt_server(*server);
    // Far below the silence limit of 600 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(120));
    EXPECT_EQ(server->unresponsive,
              "the speech-to-text server did not answer shutdown within 5 seconds");
    EXPECT_TRUE(killed(*server));
    // The worker, orphaned by the kill, is reaped by whoever adopts it; its
    // process id may name another process by then, in another group.
    bool ended = false;
    // Up to 3000 looks, 10 ms apart, so about 30 s for the worker to go. A zombie counts as ended,
    // and so does a pid that no longer exists: getpgid then gives -1, which is not the group.
    for (int i = 0; i < 3000 && !ended; ++i) {
        std::ifstream stat("/proc/" + std::to_string(worker) + "/stat");
        const std::string text((std::istreambuf_iterator<char>(stat)), {});
        ended = text.find(") Z ") != std::string::npos || ::getpgid(worker) != group;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(ended) << "the worker " << worker << " outlived the kill";
}

TEST(SttServerSilenceLimit, TakesWholeSecondsInRangeAndOtherwiseTheDefault) {
    const std::chrono::seconds fallback{STT_SERVER_SILENCE_LIMIT_SECONDS};
    // 604800 is 7 * 24 * 3600, the largest value accepted, and 604801 is one past it. The number
    // must fill the whole text: parsing "1.5" and "30s" stops early, and " 30" fails at its space,
    // which is not skipped. The value of twenty digits does not fit into 64 bits, which is an
    // error and not a clipped number.
    const std::vector<std::pair<const char*, std::chrono::seconds>> cases{
        {nullptr, fallback},
        {"", fallback},
        {"1", std::chrono::seconds(1)},
        {"604800", std::chrono::seconds(604800)},
        {"604801", fallback},
        {"0", fallback},
        {"-5", fallback},
        {"1.5", fallback},
        {" 30", fallback},
        {"30s", fallback},
        {"99999999999999999999", fallback},
    };
    for (const auto& [value, expected] : cases) {
        // A null pointer must not be streamed as text, so the unset case gets a name of its own.
        EXPECT_EQ(stt_server_silence_limit(value), expected) << (value ? value : "unset");
    }
}

TEST_F(SttServerProcessTest, ForwardsStderrLinesWithThePrefixUntilTheFirstThatIsNotUtf8) {
    ScratchDirectory dir;
    // Longer than the 8192 bytes the forwarder reads at once, so the line arrives in at least two
    // pieces and must still come out as one, with one prefix.
    const std::string long_line(9000, 'a');
    // The first script covers the line ends: a CR before the LF goes, an empty line still gets its
    // prefix, a CR inside a line stays, and a last line without an LF is shown. In the second,
    // octal 303 251 is a valid two-byte character, while 377 can never occur in UTF-8, so that
    // line and the good one after it are held back.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"printf 'crlf line\\r\\n\\nkeeps\\rinner cr\\n" + long_line + "\\nno final line feed' >&2",
         "[QuorvelSTTServer] crlf line\n[QuorvelSTTServer] \n[QuorvelSTTServer] keeps\rinner cr\n"
         "[QuorvelSTTServer] " +
             long_line + "\n[QuorvelSTTServer] no final line feed\n"},
        {"printf 'ok \\303\\251\\n\\377bad\\nafter\\n' >&2", "[QuorvelSTTServer] ok \xc3\xa9\n"},
    };
    int n = 0;
    for (const auto& [script, expected] : cases) {
        ForwardedStderr captured;
        ScopedEnvironmentVariable path(
            STT_SERVER_PATH_VARIABLE,
            dir.write_script("stderr-" + std::to_string(n++), script + "\n").string());
        auto server = launch_stt_server(captured.writer());
        ASSERT_TRUE(server.ok()) << server.error().chain_text();
        // The script answers nothing and soon exits. The shutdown exchange therefore fails when
        // the script's end closes the pipes, by which time its stderr has been written in full.
        stop_stt_server(*server);
        EXPECT_EQ(captured.read_all_after_forwarders_end(), expected);
    }
}

TEST_F(SttServerProcessTest, AServerGoesOnWritingStderrAfterALineThatIsNotUtf8) {
    ScratchDirectory dir;
    ForwardedStderr captured;
    // The pause between the two lines gives the forwarder time to deal with the bad one. Had it
    // closed the pipe there, the second write would meet a pipe without a reader and the script
    // would not reach its exit 0.
    ScopedEnvironmentVariable path(STT_SERVER_PATH_VARIABLE,
                                   dir.write_script("late-lines",
                                                    "printf '\\377\\n' >&2\nsleep 0.2\n"
                                                    "printf 'not shown\\n' >&2\nexit 0\n")
                                       .string());
    auto server = launch_stt_server(captured.writer());
    ASSERT_TRUE(server.ok()) << server.error().chain_text();
    // Its output ends only when it exits, so the stop finds it exited by
    // itself, not by SIGPIPE.
    stop_stt_server(*server);
    EXPECT_TRUE(exited_with(*server, 0));
    // Neither the bad line nor the valid one after it is forwarded, though both were read.
    EXPECT_EQ(captured.read_all_after_forwarders_end(), "");
}

TEST_F(SttServerProcessTest, ResolvesTheServerPathFromTheEnvironmentOrThePlainName) {
    ScratchDirectory dir;
    const fs::path not_executable = dir.write_file("not-executable", "#!/bin/sh\n",
                                                   fs::perms::owner_read | fs::perms::owner_write);
    {
        ScopedEnvironmentVariable path(STT_SERVER_PATH_VARIABLE, not_executable.string());
        // The lookup asks only whether the file's status can be read, not whether it may be
        // executed. The path is therefore kept, and it is the launch that fails, with an error
        // naming the file.
        EXPECT_EQ(resolve_stt_server_path(), not_executable.string());
        auto server = launch_stt_server(host_stderr_);
        ASSERT_FALSE(server.ok());
        EXPECT_EQ(server.error().chain_text(), "failed to launch local STT server at " +
                                                   not_executable.string() +
                                                   ": Permission denied (os error 13)");
    }

    // With no such program on the search path the plain name fails to start.
    ScopedEnvironmentVariable search_path("PATH", dir.path().string());
    // A name that is not UTF-8 is refused even though the file exists.
    const fs::path not_utf8 = dir.write_script("\xff\xfe", "exit 0\n");
    // Four values that lead to the plain name: unset, empty, a path where nothing exists, and a
    // path that exists but is not UTF-8.
    const std::vector<std::optional<std::string>> fallbacks{
        std::nullopt, "", (dir.path() / "missing").string(), not_utf8.string()};
    for (const std::optional<std::string>& value : fallbacks) {
        ScopedEnvironmentVariable path(STT_SERVER_PATH_VARIABLE, value);
        EXPECT_EQ(resolve_stt_server_path(), "QuorvelSTTServer");
        auto server = launch_stt_server(host_stderr_);
        ASSERT_FALSE(server.ok());
        // The error names the plain program and not the refused value, which shows that the launch
        // really used the fallback. PATH holds only the scratch directory, so an installed server
        // cannot be started by accident.
        EXPECT_EQ(
            server.error().chain_text(),
            "failed to launch local STT server at QuorvelSTTServer: No such file or directory "
            "(os error 2)");
    }
}

}  // namespace
}  // namespace quorvel::host

#include "lib/stt/stt_server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "lib/audio/host_ignored_signals.h"
#include "lib/stt/stt_reply_wait.h"
#include "lib/stt/stt_request_ids.h"
#include "lib/stt/stt_server_activity.h"
#include "quorvel/common/byte_stream.h"
#include "quorvel/common/deadline_reader.h"
#include "quorvel/common/silence_limited_writer.h"
#include "quorvel/common/unicode_text.h"

namespace quorvel::host {

namespace {

// A line without its LF and the one CR that may stand before it.
std::string_view strip_line_end(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// Waits for the child's exit for at most `limit`; false when it still runs.
bool wait_for_exit(common::ChildProcess& child, std::chrono::seconds limit) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + limit;
    // A server that answered shutdown exits within milliseconds: look often
    // at first, then less often.
    std::chrono::milliseconds pause{1};
    while (!child.try_wait()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    return true;
}

}  // namespace

std::chrono::seconds stt_server_silence_limit(const char* value) {
    const std::chrono::seconds fallback{STT_SERVER_SILENCE_LIMIT_SECONDS};
    if (value == nullptr) return fallback;
    const char* end = value + std::strlen(value);
    int64_t seconds = 0;
    const auto [stop, error] = std::from_chars(value, end, seconds);
    if (error != std::errc() || stop != end || seconds < 1 ||
        seconds > STT_SERVER_SILENCE_LIMIT_MAX_SECONDS) {
        return fallback;
    }
    return std::chrono::seconds(seconds);
}

namespace {

std::string seconds_text(std::chrono::seconds limit) {
    return std::to_string(limit.count()) + (limit.count() == 1 ? " second" : " seconds");
}

}  // namespace

std::string stt_server_unanswered_message(std::string_view command, std::chrono::seconds wait) {
    return "the speech-to-text server did not answer " + std::string(command) + " within " +
           seconds_text(wait);
}

std::string stt_server_stopped_working_message(std::string_view command,
                                               std::chrono::seconds limit) {
    return "the speech-to-text server stopped working before it answered " + std::string(command) +
           ": neither it nor its worker used processor time for " + seconds_text(limit);
}

std::string stt_server_not_reading_message(std::chrono::seconds limit) {
    return "the speech-to-text server read nothing for " + seconds_text(limit);
}

std::string resolve_stt_server_path() {
    const char* value = std::getenv(STT_SERVER_PATH_VARIABLE);
    if (value != nullptr && *value != '\0' && common::is_valid_utf8(value)) {
        struct stat status;
        if (::stat(value, &status) == 0) return value;
    }
    return STT_SERVER_PROGRAM_NAME;
}

common::Result<SttServerProcess> launch_stt_server(const StderrLineWriter& host_stderr) {
    const std::string program = resolve_stt_server_path();
    common::SpawnOptions options;
    options.program = program;
    options.pipe_stdin = true;
    options.pipe_stdout = true;
    options.pipe_stderr = true;
    // The server and its worker share a group of their own: a Ctrl-C meant
    // for the host does not end them under it, and a kill ends both.
    options.own_process_group = true;
    auto spawned = common::ChildProcess::spawn(options, HOST_IGNORED_SIGNALS);
    if (!spawned.ok()) {
        return std::move(spawned).error().context("failed to launch local STT server at " +
                                                  program);
    }
    common::ChildProcess child = std::move(spawned).value();
    common::UniqueFd request_pipe = child.take_stdin();
    if (!request_pipe.valid()) return common::Error("local STT server stdin is unavailable");
    // Lets a write into a full pipe wait with a time limit (the exchange's
    // writer) instead of inside write(2). Only the host's end changes.
    const int flags = ::fcntl(request_pipe.get(), F_GETFL);
    if (flags >= 0) (void)::fcntl(request_pipe.get(), F_SETFL, flags | O_NONBLOCK);
    common::UniqueFd response_pipe = child.take_stdout();
    if (!response_pipe.valid()) return common::Error("local STT server stdout is unavailable");

    try {
        std::thread(forward_stt_server_stderr, child.take_stderr(), host_stderr).detach();
    } catch (const std::system_error&) {
        // The child is killed and reaped with `child` on the way out.
        return common::Error("failed to spawn thread");
    }
    return SttServerProcess{std::move(child), std::move(request_pipe), std::move(response_pipe),
                            stt_server_silence_limit(std::getenv(STT_SERVER_SILENCE_VARIABLE))};
}

namespace {

// How often a reply's wait looks at whether the server still works: often
// enough that a short test limit is met closely, and never more than once
// a second.
std::chrono::milliseconds activity_check_interval(std::chrono::seconds silence_limit) {
    return std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(silence_limit) / 4,
                      std::chrono::milliseconds(100), std::chrono::milliseconds(1000));
}

// One exchange whose reply may take `wait`, but fails once the server has
// done no work for its silence limit.
common::Result<LocalSTTResponse> exchange_within(SttServerProcess& server,
                                                 const LocalSTTRequest& request,
                                                 std::chrono::seconds wait) {
    using Clock = common::DeadlineFdReader::Clock;
    if (server.unresponsive) return common::Error(*server.unresponsive);
    // The reply's deadline is fixed when the exchange starts: frames of
    // other requests and events restart nothing. The watch starts after it,
    // so that a reply whose wait is the silence limit alone fails at its
    // deadline.
    const Clock::time_point deadline = Clock::now() + wait;
    SttServerActivityWatch watch(server.child.pid(), server.silence_limit, Clock::now());
    common::SilenceLimitedFdWriter requests(server.requestPipe.get(), server.silence_limit,
                                            stt_server_not_reading_message(server.silence_limit));
    const std::string stalled =
        stt_server_stopped_working_message(request.command, server.silence_limit);
    common::DeadlineFdReader responses(
        server.responsePipe.get(), deadline, stt_server_unanswered_message(request.command, wait),
        common::DeadlineFdReader::StallCheck{
            activity_check_interval(server.silence_limit),
            [&watch](Clock::time_point now) { return watch.idle_for_limit(now); }, stalled});
    auto reply = send_stt_request(requests, responses, request);

    if (requests.went_silent()) {
        server.unresponsive = stt_server_not_reading_message(server.silence_limit);
    } else if (responses.missed_deadline()) {
        server.unresponsive = stt_server_unanswered_message(request.command, wait);
    } else if (responses.found_stalled()) {
        server.unresponsive = stalled;
    }
    return reply;
}

}  // namespace

common::Result<LocalSTTResponse> send_stt_request(SttServerProcess& server,
                                                  const LocalSTTRequest& request) {
    const double audio_seconds = stt_request_audio_seconds(request, server.session_audio_seconds);
    auto reply =
        exchange_within(server, request, stt_reply_wait(server.silence_limit, audio_seconds));
    // A push counts whether or not its reply came: the server may hold its
    // audio all the same.
    if (request.command == "start_session") {
        server.session_audio_seconds = 0.0;
    } else if (request.command == "push_audio_chunk") {
        server.session_audio_seconds += audio_seconds;
    }
    return reply;
}

void stop_stt_server(SttServerProcess& server) {
    if (!server.child.try_wait()) {
        LocalSTTRequest shutdown;
        shutdown.id = shutdown_request_id();
        shutdown.command = "shutdown";
        // The exchange reads and drops whatever earlier exchanges left in
        // the pipe, so a server blocked writing them can reach the shutdown.
        // It fails at once on a server that is unresponsive already, and
        // both waits are short: a server that answered everything else has
        // nothing left to do, so the stop never waits long on it.
        if (exchange_within(server, shutdown,
                            std::chrono::seconds(STT_SERVER_SHUTDOWN_WAIT_SECONDS))
                .ok()) {
            (void)wait_for_exit(
                server.child,
                std::min(std::chrono::seconds(STT_SERVER_EXIT_WAIT_SECONDS), server.silence_limit));
        }
    }
    if (!server.child.try_wait()) (void)server.child.kill();
    server.requestPipe.reset();
    server.responsePipe.reset();
    // Reaps the killed child; SIGKILL makes this prompt.
    server.child.terminate();
}

void forward_stt_server_stderr(common::UniqueFd stderr_read, const StderrLineWriter& host_stderr) {
    common::FdReader reader(std::move(stderr_read));
    std::string buffer(STT_SERVER_STDERR_READ_BYTES, '\0');
    std::string pending;
    // After a line that is not UTF-8 nothing more is shown, but the stream
    // is still read to its end: closing it early would end the server with
    // SIGPIPE at its next line.
    bool showing = true;
    const auto forward = [&](std::string_view line) {
        line = strip_line_end(line);
        showing = common::is_valid_utf8(line);
        if (showing) host_stderr.write_line(STT_SERVER_STDERR_PREFIX, line);
    };
    for (;;) {
        auto read = reader.read_some(buffer);
        if (!read.ok()) return;
        if (*read == 0) {
            if (showing && !pending.empty()) forward(pending);
            return;
        }
        if (!showing) continue;
        std::string_view chunk(buffer.data(), *read);
        for (size_t newline; showing && (newline = chunk.find('\n')) != std::string_view::npos;) {
            pending.append(chunk.substr(0, newline + 1));
            chunk.remove_prefix(newline + 1);
            forward(pending);
            pending.clear();
        }
        if (showing) pending.append(chunk);
    }
}

}  // namespace quorvel::host

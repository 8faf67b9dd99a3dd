#include "lib/stt/stt_server_process.h"

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <system_error>
#include <thread>

#include "lib/stt/stt_request_exchange.h"
#include "lib/stt/stt_request_ids.h"
#include "quorvel/common/byte_stream.h"
#include "quorvel/common/unicode_text.h"

namespace quorvel::host {

namespace {

// The host ignores SIGPIPE; its server children must not inherit that.
constexpr int CHILD_DEFAULT_SIGNALS[] = {SIGPIPE};

// A line without its LF and the one CR that may stand before it.
std::string_view strip_line_end(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

}  // namespace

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
    auto spawned = common::ChildProcess::spawn(options, CHILD_DEFAULT_SIGNALS);
    if (!spawned.ok()) {
        return std::move(spawned).error().context("failed to launch local STT server at " +
                                                  program);
    }
    common::ChildProcess child = std::move(spawned).value();
    common::UniqueFd request_pipe = child.take_stdin();
    if (!request_pipe.valid()) return common::Error("local STT server stdin is unavailable");
    common::UniqueFd response_pipe = child.take_stdout();
    if (!response_pipe.valid()) return common::Error("local STT server stdout is unavailable");

    try {
        std::thread(forward_stt_server_stderr, child.take_stderr(), host_stderr).detach();
    } catch (const std::system_error&) {
        // The child is killed and reaped with `child` on the way out.
        return common::Error("failed to spawn thread");
    }
    return SttServerProcess{std::move(child), std::move(request_pipe), std::move(response_pipe)};
}

common::Result<LocalSTTResponse> send_stt_request(SttServerProcess& server,
                                                  const LocalSTTRequest& request) {
    common::FdWriter request_pipe(server.requestPipe.get());
    common::FdReader response_pipe(server.responsePipe.get());
    return send_stt_request(request_pipe, response_pipe, request);
}

void stop_stt_server(SttServerProcess& server) {
    if (!server.child.try_wait()) {
        LocalSTTRequest shutdown;
        shutdown.id = shutdown_request_id();
        shutdown.command = "shutdown";
        // The exchange reads and drops whatever earlier exchanges left in
        // the pipe, so a server blocked writing them can reach the shutdown.
        if (send_stt_request(server, shutdown).ok()) (void)server.child.wait();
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

/*
 * Drives a child process over pipes, line by line, with poll limiting the waits for its output.
 * Output takes one path: fill appends what a read delivers to buffer_, and read_line and read_rest
 * take text out of it, so bytes after a newline stay for the next call. Standard error has its own
 * buffer, which wait_for_stderr fills and read_stderr empties. Both waits for exit close the
 * child's input first, so that a child reading to the end of its input can finish.
 */
#include "support/host_line_client.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "support/child_environment.h"

namespace quorvel::testing_support {

namespace {

common::ChildProcess spawn_host(const HostLineClient::Options& options) {
    return spawn_piped_child(options.program, options.args, options.extra_env, options.remove_env);
}

// Folds a wait status into one number: exit code 3 gives 3, death by SIGKILL gives -9.
int exit_code(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return -WTERMSIG(status);
}

// A pipe may accept only part of the bytes, so each round goes on from `done`. Empty input
// succeeds without a write.
bool write_bytes(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

HostLineClient::HostLineClient(const Options& options)
    : read_timeout_ms_(options.read_timeout_ms), child_(spawn_host(options)) {
    // A host that has exited must fail our writes, not end the test.
    signal(SIGPIPE, SIG_IGN);
    input_ = child_.take_stdin();
    output_ = child_.take_stdout();
    stderr_ = child_.take_stderr();
}

bool HostLineClient::send_raw(const std::string& bytes) {
    return input_.valid() && write_bytes(input_.get(), bytes);
}

bool HostLineClient::send_line(const std::string& line) { return send_raw(line + "\n"); }

// The time limit covers a single wait for data, so each arrival starts it afresh, and so does an
// interrupted poll.
bool HostLineClient::fill() {
    if (!output_.valid()) return false;
    pollfd ready{output_.get(), POLLIN, 0};
    int polled;
    do {
        polled = ::poll(&ready, 1, read_timeout_ms_);
    } while (polled < 0 && errno == EINTR);
    if (polled <= 0) return false;
    char chunk[4096];
    ssize_t n;
    do {
        n = ::read(output_.get(), chunk, sizeof chunk);
    } while (n < 0 && errno == EINTR);
    // Zero means the child's side of the pipe is closed; poll reports that as ready, so the end is
    // noticed here without waiting out the limit.
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
}

std::optional<std::string> HostLineClient::read_line() {
    for (;;) {
        const size_t newline = buffer_.find('\n');
        if (newline != std::string::npos) {
            std::string line = buffer_.substr(0, newline + 1);
            buffer_.erase(0, newline + 1);
            return line;
        }
        if (!fill()) break;
    }
    // An unfinished line is handed over once: output "a\nb" gives "a\n", then "b" at the end, then
    // nothing.
    if (buffer_.empty()) return std::nullopt;
    return std::exchange(buffer_, std::string());
}

std::optional<std::string> HostLineClient::exchange(const std::string& line) {
    if (!send_line(line)) return std::nullopt;
    return read_line();
}

std::string HostLineClient::read_rest() {
    while (fill()) {
    }
    return std::exchange(buffer_, std::string());
}

int HostLineClient::wait_exit() {
    input_.reset();
    auto status = child_.wait();
    // -1000 lies outside both the exit codes and the negated signal numbers, so a failed wait
    // stands apart from them.
    if (!status.ok()) return -1000;
    return exit_code(*status);
}

std::optional<int> HostLineClient::wait_exit_within(std::chrono::milliseconds limit) {
    input_.reset();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The status is checked before the deadline, so even a limit of zero gets one look at the
        // child.
        if (std::optional<int> status = child_.try_wait()) return exit_code(*status);
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool HostLineClient::wait_for_stderr(const std::string& text) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(read_timeout_ms_);
    // The search covers all the text kept so far, so a match split across two reads is still
    // found.
    while (stderr_text_.find(text) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // One deadline holds for the whole call, unlike in fill: steady output without the text
        // cannot prolong it.
        if (left.count() <= 0 || !stderr_.valid()) return false;
        pollfd ready{stderr_.get(), POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return false;
        char chunk[4096];
        const ssize_t n = ::read(stderr_.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        stderr_text_.append(chunk, static_cast<size_t>(n));
    }
    return true;
}

std::string HostLineClient::read_stderr() {
    // Bytes that wait_for_stderr took from the pipe cannot be read again, so they come first.
    std::string text = std::exchange(stderr_text_, std::string());
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(stderr_.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(chunk, static_cast<size_t>(n));
    }
    return text;
}

}  // namespace quorvel::testing_support

#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "quorvel/common/child_process.h"
#include "quorvel/common/unique_fd.h"

namespace quorvel::testing_support {

// A QuorvelNativeHost child driven over its standard streams, one JSON line
// at a time. Reads give up after a time limit, so a host that hangs fails
// the test instead of stalling it.
class HostLineClient {
public:
    struct Options {
        std::string program;
        std::vector<std::string> args;
        std::vector<std::string> extra_env;   // "NAME=value", added to ours
        std::vector<std::string> remove_env;  // names dropped from ours
        int read_timeout_ms = 30'000;
    };

    explicit HostLineClient(const Options& options);

    pid_t pid() const { return child_.pid(); }

    // Writes `line` and a line feed.
    bool send_line(const std::string& line);
    // Writes the bytes as they are (no line feed added).
    bool send_raw(const std::string& bytes);
    // The next output line with its "\n" (a last line without one as it is);
    // nothing at the end of the output or when the time limit passes.
    std::optional<std::string> read_line();
    // Sends one line and reads the line that answers it.
    std::optional<std::string> exchange(const std::string& line);
    // Everything the host writes until it closes its output.
    std::string read_rest();

    void close_input() { input_.reset(); }
    void close_output() { output_.reset(); }
    // Closes the input, then waits. Exit code, or -signal when killed.
    int wait_exit();
    // The same, giving up after `limit`: nothing when the host still runs
    // then (it is killed when the client ends).
    std::optional<int> wait_exit_within(std::chrono::milliseconds limit);
    // Reads standard error until it holds `text` (true), it ends or the
    // read time limit passes; what was read is kept for read_stderr.
    bool wait_for_stderr(const std::string& text);
    // Standard error up to its end (call after the host has exited).
    std::string read_stderr();

private:
    // Fills buffer_ from the output; false at its end or on time-out.
    bool fill();

    int read_timeout_ms_;
    common::ChildProcess child_;
    common::UniqueFd input_;
    common::UniqueFd output_;
    common::UniqueFd stderr_;
    std::string buffer_;
    std::string stderr_text_;
};

}  // namespace quorvel::testing_support

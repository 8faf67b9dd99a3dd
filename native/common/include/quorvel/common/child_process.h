#pragma once

#include <sys/types.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quorvel/common/result.h"
#include "quorvel/common/unique_fd.h"

namespace quorvel::common {

struct SpawnOptions {
    std::string program;            // path, or a name looked up on PATH
    std::vector<std::string> args;  // after the program name
    bool pipe_stdin = false;        // otherwise inherited
    bool pipe_stdout = false;
    bool pipe_stderr = false;
    // "NAME=value" entries; the parent's environment when absent.
    std::optional<std::vector<std::string>> environment;
    // Starts the child as the leader of a process group of its own, so that
    // a signal sent to the parent's group (a terminal's Ctrl-C) misses it;
    // its owner ends it, and the children it starts in its group, with
    // kill().
    bool own_process_group = false;
};

// One child process, started with no signal blocked. Unless it has been
// waited for, the destructor kills it with SIGKILL and reaps it, so no
// child outlives its owner.
class ChildProcess {
public:
    static Result<ChildProcess> spawn(const SpawnOptions& options);
    // The same, with `default_signals` set back to their default disposition
    // in the child (a parent that ignores SIGPIPE would otherwise pass that on
    // through exec).
    static Result<ChildProcess> spawn(const SpawnOptions& options,
                                      std::span<const int> default_signals);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const { return pid_; }

    // The parent's ends of the pipes; each may be taken once.
    UniqueFd take_stdin() { return std::move(stdin_); }
    UniqueFd take_stdout() { return std::move(stdout_); }
    UniqueFd take_stderr() { return std::move(stderr_); }

    // The raw wait status once the child has been reaped without blocking.
    std::optional<int> try_wait();
    // Blocks until the child exits; returns the raw wait status.
    Result<int> wait();
    // SIGKILL to the child, or to its whole group when it leads one of its
    // own; nothing once it has been reaped.
    Status kill();

    // Kills unless already reaped, closes the pipes, then waits; errors are
    // ignored.
    void terminate();

private:
    ChildProcess() = default;
    pid_t pid_ = -1;
    bool leads_group_ = false;
    std::optional<int> status_;
    UniqueFd stdin_;
    UniqueFd stdout_;
    UniqueFd stderr_;
};

}  // namespace quorvel::common

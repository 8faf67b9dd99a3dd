#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quorvel/common/byte_stream.h"
#include "quorvel/common/child_process.h"
#include "quorvel/common/frame_codec.h"

namespace quorvel::testing_support {

// A QuorvelSTTServer child driven over its standard streams, frame by frame.
class ServerProcess {
public:
    struct Options {
        std::vector<std::string> args;
        std::vector<std::string> extra_env;   // "NAME=value", added to ours
        std::vector<std::string> remove_env;  // names dropped from ours
        std::string program = QUORVEL_STT_SERVER_PATH;
    };

    explicit ServerProcess(const Options& options);

    pid_t pid() const { return child_.pid(); }

    // Writes one frame holding `payload` exactly.
    bool send(const std::string& payload);
    // Writes raw bytes (partial frames, bad lengths).
    bool send_raw(const std::string& bytes);
    // The next frame's payload; nothing at the end of the stream.
    std::optional<std::string> receive();
    // Reads frames until one with `"id":"<id>"` that is not an event.
    std::optional<std::string> receive_response(const std::string& id);

    void close_input() { input_.reset(); }
    void close_output() { output_.reset(); }
    // Exit code, or -signal when killed.
    int wait_exit();
    std::string read_stderr();

    // Pids of the server's own children (the worker).
    std::vector<pid_t> children() const;

private:
    common::ChildProcess child_;
    std::optional<common::FdWriter> input_;
    std::optional<common::FdReader> output_;
    common::UniqueFd stderr_;
};

// A compact request payload with the given command and extra members.
std::string request_json(const std::string& id, const std::string& command,
                         const std::string& extra_members = "", int version = 4);

bool pid_alive(pid_t pid);

// Polls `done` every few milliseconds for up to a minute, generous for a
// loaded machine running the sanitizers; false if it never held.
bool wait_until(const std::function<bool()>& done);

// Waits for another process's child to have exited (gone or a zombie): its
// descriptors are closed by then, so its pipes are broken.
bool wait_until_exited(pid_t pid);

// Stops a process (SIGSTOP) and waits until it is stopped: until then, a
// thread of it may still take what is written to its pipes.
bool stop_process(pid_t pid);

}  // namespace quorvel::testing_support

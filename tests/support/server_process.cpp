/*
 * Runs a server as a child, exchanges framed payloads with it over pipes, and offers helpers that
 * watch processes by pid. send and receive carry one frame each, while send_raw adds no framing,
 * so a test can write partial or malformed frames. receive_response builds on receive and drops
 * the frames it passes over. The waiting helpers share wait_until, which polls a condition for
 * about a minute.
 */
#include "support/server_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "support/child_environment.h"

namespace quorvel::testing_support {

namespace {

common::ChildProcess spawn_server(const ServerProcess::Options& options) {
    return spawn_piped_child(options.program, options.args, options.extra_env, options.remove_env);
}

}  // namespace

ServerProcess::ServerProcess(const Options& options) : child_(spawn_server(options)) {
    // This holds for the whole test process: writing to a server that has exited then returns an
    // error instead of raising a fatal signal.
    signal(SIGPIPE, SIG_IGN);
    input_.emplace(child_.take_stdin());
    output_.emplace(child_.take_stdout());
    stderr_ = child_.take_stderr();
}

bool ServerProcess::send(const std::string& payload) {
    return input_ && common::write_frame(*input_, payload).ok();
}

bool ServerProcess::send_raw(const std::string& bytes) {
    return input_ && common::write_all(*input_, bytes).ok();
}

std::optional<std::string> ServerProcess::receive() {
    if (!output_) return std::nullopt;
    common::FrameRead frame = common::read_frame(*output_);
    if (frame.kind != common::FrameRead::Kind::Frame) return std::nullopt;
    return frame.payload;
}

std::optional<std::string> ServerProcess::receive_response(const std::string& id) {
    // The match is on plain text, so it relies on the server writing no space after the colon.
    // Frames with an "event" member are passed over even when the id fits.
    const std::string key = "\"id\":\"" + id + "\"";
    for (;;) {
        auto frame = receive();
        if (!frame) return std::nullopt;
        if (frame->find(key) != std::string::npos && frame->find("\"event\":") == std::string::npos)
            return frame;
    }
}

int ServerProcess::wait_exit() {
    // Closing the input before the wait matters: a server that reads until its input ends would
    // otherwise keep running, and the wait with it.
    input_.reset();
    auto status = child_.wait();
    if (!status.ok()) return -1000;
    if (WIFEXITED(*status)) return WEXITSTATUS(*status);
    return -WTERMSIG(*status);
}

std::string ServerProcess::read_stderr() {
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(stderr_.get(), buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, n);
    }
    return text;
}

std::vector<pid_t> ServerProcess::children() const {
    std::vector<pid_t> pids;
    // Linux lists children per thread, and the pid used as thread id picks the main thread. If the
    // file cannot be opened, the result is empty.
    std::ifstream file("/proc/" + std::to_string(child_.pid()) + "/task/" +
                       std::to_string(child_.pid()) + "/children");
    pid_t pid;
    while (file >> pid) pids.push_back(pid);
    return pids;
}

std::string request_json(const std::string& id, const std::string& command,
                         const std::string& extra_members, int version) {
    // The id and command go in unescaped, so they must not need JSON escaping. Id "7", command "x"
    // and version 1 give {"version":1,"id":"7","command":"x"}.
    std::string json = "{\"version\":" + std::to_string(version) + ",\"id\":\"" + id +
                       "\",\"command\":\"" + command + "\"";
    if (!extra_members.empty()) json += "," + extra_members;
    return json + "}";
}

// Signal 0 delivers nothing and only tests whether the pid can be signalled. A zombie still
// passes, which is why wait_until_exited reads the state instead.
bool pid_alive(pid_t pid) { return ::kill(pid, 0) == 0; }

bool wait_until(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

namespace {

// The state letter of /proc/<pid>/stat ("R", "S", "T", "Z", ...); empty
// when the process is gone. It follows the command name, in parentheses.
std::string process_state(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(file)), {});
    // The command name may itself contain ')', so the last one is sought: in "12 (a) b) S 1" the
    // state is two characters after it, "S".
    const size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= stat.size()) return "";
    return stat.substr(name_end + 2, 1);
}

}  // namespace

bool wait_until_exited(pid_t pid) {
    return wait_until([pid] {
        const std::string state = process_state(pid);
        // A zombie has already exited but keeps its entry until its parent collects the status.
        return state.empty() || state == "Z";
    });
}

bool stop_process(pid_t pid) {
    if (::kill(pid, SIGSTOP) != 0) return false;
    // kill can return before the process has actually stopped, so the state is polled until it
    // shows.
    return wait_until([pid] { return process_state(pid) == "T"; });
}

}  // namespace quorvel::testing_support

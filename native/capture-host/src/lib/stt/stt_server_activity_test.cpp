#include "lib/stt/stt_server_activity.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "quorvel/common/byte_stream.h"
#include "quorvel/common/child_process.h"

namespace quorvel::host {
namespace {

using namespace std::chrono_literals;
using Clock = SttServerActivityWatch::Clock;

// A stand-in server that does nothing itself and starts a worker that
// spins: the worker's process id is its first line.
struct IdleServerWithBusyWorker {
    IdleServerWithBusyWorker() {
        common::SpawnOptions options;
        options.program = "/bin/sh";
        options.args = {"-c", "sh -c 'while :; do :; done' & echo $!; exec sleep 600"};
        options.pipe_stdout = true;
        options.own_process_group = true;
        auto spawned = common::ChildProcess::spawn(options);
        EXPECT_TRUE(spawned.ok());
        if (!spawned.ok()) return;
        server.emplace(std::move(spawned).value());
        common::FdReader out(server->take_stdout());
        std::string line;
        for (char c = 0; c != '\n';) {
            auto n = out.read_some(std::span(&c, 1));
            if (!n.ok() || *n == 0) break;
            line.push_back(c);
        }
        worker = std::stoi(line);
    }
    std::optional<common::ChildProcess> server;
    pid_t worker = -1;
};

// Waits for `limit` plus a margin, looking at the watch as the exchange
// does; whether it called the server idle by then.
bool idle_after(SttServerActivityWatch& watch, std::chrono::milliseconds limit) {
    const Clock::time_point end = Clock::now() + 2 * limit + 200ms;
    bool idle = false;
    while (Clock::now() < end && !idle) {
        std::this_thread::sleep_for(limit / 4);
        idle = watch.idle_for_limit(Clock::now());
    }
    return idle;
}

// The server sleeps, its worker spins: the server counts as working. Once
// the worker is stopped, nothing in the tree works and the server is idle
// after the limit.
TEST(SttServerActivity, AServerWorksWhileItsWorkerDoesAndIsIdleWhenNeitherDoes) {
    IdleServerWithBusyWorker tree;
    ASSERT_TRUE(tree.server);
    ASSERT_GT(tree.worker, 0);
    const pid_t server = tree.server->pid();

    const std::optional<ProcessTreeActivity> first = read_process_tree_activity(server);
    ASSERT_TRUE(first);
    std::this_thread::sleep_for(200ms);
    const std::optional<ProcessTreeActivity> later = read_process_tree_activity(server);
    ASSERT_TRUE(later);
    EXPECT_GT(later->processor_ticks, first->processor_ticks);

    SttServerActivityWatch busy(server, 400ms, Clock::now());
    EXPECT_FALSE(idle_after(busy, 400ms));

    ASSERT_EQ(::kill(tree.worker, SIGSTOP), 0);
    SttServerActivityWatch stopped(server, 400ms, Clock::now());
    EXPECT_TRUE(idle_after(stopped, 400ms));
    const std::optional<ProcessTreeActivity> still = read_process_tree_activity(server);
    ASSERT_TRUE(still);
    EXPECT_FALSE(still->runnable);

    // A tree that is gone cannot be read, and so never counts as idle.
    ASSERT_TRUE(tree.server->kill().ok());
    ASSERT_TRUE(tree.server->wait().ok());
    EXPECT_FALSE(read_process_tree_activity(server));
    SttServerActivityWatch gone(server, 100ms, Clock::now());
    EXPECT_FALSE(idle_after(gone, 100ms));
}

}  // namespace
}  // namespace quorvel::host

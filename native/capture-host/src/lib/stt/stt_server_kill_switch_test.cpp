/*
 * Runs a kill switch against a shell script that sleeps and never answers, in three orders: a kill
 * during an exchange, a kill before the watch, and a kill after the server is forgotten. The
 * fixture sets a silence limit of 300 s, so an exchange that fails within seconds was not ended by
 * that limit. The wait status of the child then tells a death by SIGKILL from an ordinary exit.
 */
#include "lib/stt/stt_server_kill_switch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "lib/stt/stt_test_support.h"
#include "quorvel/common/testing/scoped_environment_variable.h"
#include "quorvel/common/testing/scratch_directory.h"

namespace quorvel::host {
namespace {

using common::testing_support::ScopedEnvironmentVariable;
using common::testing_support::ScratchDirectory;
using namespace testing_support;

// Blocks until the child ends, so a caller must have brought its death about first. After a stop,
// which has reaped the child, it needs wait() to give the kept status again.
bool killed(SttServerProcess& server) {
    auto status = server.child.wait();
    return status.ok() && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL;
}

LocalSTTRequest health_request() {
    LocalSTTRequest request;
    request.id = "native-host-health";
    request.command = "health";
    return request;
}

// A server that never answers, with a silence limit
// far beyond anything the test waits for.
class SttServerKillSwitchTest : public ::testing::Test {
protected:
    // With SIGPIPE at its default, a request written to a killed server would end the test process
    // instead of failing the exchange.
    void SetUp() override { previous_sigpipe_ = signal(SIGPIPE, SIG_IGN); }
    void TearDown() override { signal(SIGPIPE, previous_sigpipe_); }

    SttServerProcess launch() {
        auto server = launch_stt_server({});
        EXPECT_TRUE(server.ok()) << server.error().chain_text();
        return std::move(server).value();
    }

    ScratchDirectory dir_;
    // Built from dir_, so it has to be declared after it. The exec makes the sleep take over the
    // shell's pid, the one the switch watches.
    ScopedEnvironmentVariable path_{
        STT_SERVER_PATH_VARIABLE, dir_.write_script("never-answers", "exec sleep 1000\n").string()};
    ScopedEnvironmentVariable silence_{STT_SERVER_SILENCE_VARIABLE, "300"};

private:
    sighandler_t previous_sigpipe_ = SIG_DFL;
};

TEST_F(SttServerKillSwitchTest, KillEndsTheExchangeInProgressAndTheStopDoesNotWait) {
    SttServerProcess server = launch();
    SttServerKillSwitch kill_switch;
    kill_switch.watch(server);
    // The owner's exchange, waiting on a server that never answers.
    auto exchange = std::async(std::launch::async, [&server] {
        auto answer = send_stt_request(server, health_request());
        stop_stt_server(server);
        return answer;
    });
    // Still waiting after 200 ms: the kill below meets an exchange in progress.
    ASSERT_EQ(exchange.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    kill_switch.kill();
    // Well within the server's limit of 300 s.
    ASSERT_EQ(exchange.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(exchange.get().ok());
    // The exchange failed because the pipes closed, not because a bound was missed, so nothing is
    // recorded here.
    EXPECT_FALSE(server.unresponsive);
    EXPECT_TRUE(killed(server));
}

TEST_F(SttServerKillSwitchTest, KillBeforeTheLaunchEndsTheServerAsSoonAsItIsWatched) {
    SttServerKillSwitch kill_switch;
    kill_switch.kill();
    SttServerProcess server = launch();
    kill_switch.watch(server);
    EXPECT_FALSE(send_stt_request(server, health_request()).ok());
    EXPECT_TRUE(killed(server));
    kill_switch.forget();
}

TEST_F(SttServerKillSwitchTest, AForgottenServerIsNotKilled) {
    SttServerProcess server = launch();
    SttServerKillSwitch kill_switch;
    kill_switch.watch(server);
    kill_switch.forget();
    kill_switch.kill();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The pause gives a signal sent by mistake time to show. The script would sleep on for 1000 s,
    // so the test then kills it itself.
    EXPECT_FALSE(server.child.try_wait().has_value());
    ASSERT_TRUE(server.child.kill().ok());
    EXPECT_TRUE(killed(server));
}

}  // namespace
}  // namespace quorvel::host

#include "quorvel/common/child_output.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <string>

namespace quorvel::common {
namespace {

SpawnOptions shell(std::string script) {
    SpawnOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", std::move(script)};
    return options;
}

// Far more than any of these children needs: they finish on their own.
constexpr std::chrono::minutes AMPLE = std::chrono::minutes(5);

TEST(RunChildCollectingOutput, ReadsBothStreamsInFullWhateverTheOrderAndKeepsTheStatus) {
    // 200 KB into standard error before anything reaches standard output:
    // reading standard output alone would leave the child blocked.
    auto run = run_child_collecting_output(
        shell("head -c 200000 /dev/zero | tr '\\0' e >&2; cat; head -c 100000 /dev/zero | "
              "tr '\\0' o; exit 3"),
        AMPLE);
    ASSERT_TRUE(run.ok()) << run.error().chain_text();
    EXPECT_EQ(run->standard_error, std::string(200000, 'e'));
    // `cat` found an empty input instead of waiting on ours.
    EXPECT_EQ(run->standard_output, std::string(100000, 'o'));
    ASSERT_TRUE(WIFEXITED(run->wait_status));
    EXPECT_EQ(WEXITSTATUS(run->wait_status), 3);
    EXPECT_FALSE(run->time_limit_error.has_value());
}

TEST(RunChildCollectingOutput, SignalledChildAndMissingProgram) {
    // A limit beyond any deadline the clock can hold is no limit.
    auto killed = run_child_collecting_output(shell("printf partial >&2; kill -9 $$"),
                                              std::chrono::milliseconds::max());
    ASSERT_TRUE(killed.ok());
    EXPECT_EQ(killed->standard_error, "partial");
    ASSERT_TRUE(WIFSIGNALED(killed->wait_status));
    EXPECT_EQ(WTERMSIG(killed->wait_status), 9);
    // Killed, but not by us.
    EXPECT_FALSE(killed->time_limit_error.has_value());

    SpawnOptions missing;
    missing.program = "/nonexistent/program";
    auto run = run_child_collecting_output(missing, AMPLE);
    ASSERT_FALSE(run.ok());
    EXPECT_EQ(run.error().message(), "No such file or directory (os error 2)");
}

TEST(RunChildCollectingOutput, AChildPastItsLimitIsKilledAndReapedWithWhatItWrote) {
    const struct {
        const char* what;
        std::string script;
    } cases[] = {
        {"still writing", "echo $$; printf started >&2; exec sleep 120"},
        // Nothing left to read, but it has not exited.
        {"outputs closed", "echo $$; printf started >&2; exec sleep 120 >&- 2>&-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto started = std::chrono::steady_clock::now();
        // Room enough for the shell to write its lines on a busy machine.
        auto run = run_child_collecting_output(shell(c.script), std::chrono::seconds(2));
        ASSERT_TRUE(run.ok()) << run.error().chain_text();
        // Well before the sleep would have ended on its own.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
        ASSERT_TRUE(run->time_limit_error.has_value());
        EXPECT_EQ(run->time_limit_error->chain_text(), "/bin/sh did not finish within 2 s");
        ASSERT_TRUE(WIFSIGNALED(run->wait_status));
        EXPECT_EQ(WTERMSIG(run->wait_status), SIGKILL);
        EXPECT_EQ(run->standard_error, "started");
        // Reaped: not even a zombie is left under its id.
        const pid_t pid = static_cast<pid_t>(std::stol(run->standard_output));
        EXPECT_EQ(::kill(pid, 0), -1);
        EXPECT_EQ(errno, ESRCH);
    }
}

TEST(RunChildCollectingOutput, TheLimitNamesTheProgramAndItsSeconds) {
    SpawnOptions sleeper;
    sleeper.program = "sleep";
    sleeper.args = {"120"};
    auto run = run_child_collecting_output(sleeper, std::chrono::milliseconds(1250));
    ASSERT_TRUE(run.ok()) << run.error().chain_text();
    ASSERT_TRUE(run->time_limit_error.has_value());
    EXPECT_EQ(run->time_limit_error->chain_text(), "sleep did not finish within 1.25 s");
}

}  // namespace
}  // namespace quorvel::common

#include "quorvel/common/child_output.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

namespace quorvel::common {
namespace {

SpawnOptions shell(std::string script) {
    SpawnOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", std::move(script)};
    return options;
}

TEST(RunChildCollectingOutput, ReadsBothStreamsInFullWhateverTheOrderAndKeepsTheStatus) {
    // 200 KB into standard error before anything reaches standard output:
    // reading standard output alone would leave the child blocked.
    auto run = run_child_collecting_output(
        shell("head -c 200000 /dev/zero | tr '\\0' e >&2; cat; head -c 100000 /dev/zero | "
              "tr '\\0' o; exit 3"));
    ASSERT_TRUE(run.ok()) << run.error().chain_text();
    EXPECT_EQ(run->standardError, std::string(200000, 'e'));
    // `cat` found an empty input instead of waiting on ours.
    EXPECT_EQ(run->standardOutput, std::string(100000, 'o'));
    ASSERT_TRUE(WIFEXITED(run->waitStatus));
    EXPECT_EQ(WEXITSTATUS(run->waitStatus), 3);
}

TEST(RunChildCollectingOutput, SignalledChildAndMissingProgram) {
    auto killed = run_child_collecting_output(shell("printf partial >&2; kill -9 $$"));
    ASSERT_TRUE(killed.ok());
    EXPECT_EQ(killed->standardError, "partial");
    ASSERT_TRUE(WIFSIGNALED(killed->waitStatus));
    EXPECT_EQ(WTERMSIG(killed->waitStatus), 9);

    SpawnOptions missing;
    missing.program = "/nonexistent/program";
    auto run = run_child_collecting_output(missing);
    ASSERT_FALSE(run.ok());
    EXPECT_EQ(run.error().message(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace quorvel::common

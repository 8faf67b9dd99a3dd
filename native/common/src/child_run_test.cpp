/*
 * Checks run_discarding_output with real tools: one that floods both streams, one that reads its
 * input to the end, and one that does not exist.
 */
#include "quorvel/common/child_run.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

namespace quorvel::common {
namespace {

TEST(RunDiscardingOutput, ChattyToolOnBothStreamsRunsToItsEndWithItsStatus) {
    // 1 MiB on each stream, far beyond a pipe's buffer, then status 3.
    auto status = run_discarding_output(
        "sh", {"-c", "head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2; exit 3"});
    ASSERT_TRUE(status.ok()) << status.error().chain_text();
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 3);
}

TEST(RunDiscardingOutput, ToolReadingItsInputSeesItsEnd) {
    // Without arguments cat copies its input, so this would hang if the child were left waiting on
    // an open input.
    auto status = run_discarding_output("cat", {});
    ASSERT_TRUE(status.ok());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

TEST(RunDiscardingOutput, MissingProgramIsTheStartError) {
    // No slash in the name, so the PATH search is what fails.
    auto status = run_discarding_output("quorvel-no-such-tool", {});
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().chain_text(), Error::from_errno(ENOENT).chain_text());
}

}  // namespace
}  // namespace quorvel::common

#include "quorvel/common/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "quorvel/common/byte_stream.h"

namespace quorvel::common {
namespace {

TEST(ChildProcess, PipesStandardStreams) {
    auto child = ChildProcess::spawn({"cat", {}, true, true, false, std::nullopt});
    ASSERT_TRUE(child.ok()) << child.error().chain_text();
    {
        FdWriter in(child->take_stdin());
        ASSERT_TRUE(write_all(in, std::string_view("hello")).ok());
    }
    FdReader out(child->take_stdout());
    char buffer[5];
    ASSERT_TRUE(read_exact(out, buffer).ok());
    EXPECT_EQ(std::string(buffer, 5), "hello");
    auto status = child->wait();
    ASSERT_TRUE(status.ok());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

TEST(ChildProcess, MissingProgramIsAnErrorWithThePlatformText) {
    auto child =
        ChildProcess::spawn({"/nonexistent/program", {}, false, false, false, std::nullopt});
    ASSERT_FALSE(child.ok());
    EXPECT_EQ(child.error().message(), "No such file or directory (os error 2)");
}

TEST(ChildProcess, DestructorKillsAndReapsARunningChild) {
    pid_t pid;
    {
        auto child = ChildProcess::spawn({"sleep", {"30"}, false, false, false, std::nullopt});
        ASSERT_TRUE(child.ok());
        pid = child->pid();
    }
    EXPECT_EQ(::kill(pid, 0), -1);  // reaped: the pid no longer exists
}

}  // namespace
}  // namespace quorvel::common

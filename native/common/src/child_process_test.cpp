/*
 * Exercises ChildProcess against real programs: cat for the pipes and the signal masks, sleep for
 * a child that outlives its owner, and a path that does not exist for the start error. The signal
 * tests change this process's own disposition or mask, spawn a cat that prints its /proc status,
 * and compare the mask found there. They put the previous state back before checking the result,
 * so a failed expectation does not leak it into later tests.
 */
#include "quorvel/common/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "quorvel/common/byte_stream.h"

namespace quorvel::common {
namespace {

TEST(ChildProcess, PipesStandardStreams) {
    auto child = ChildProcess::spawn({"cat", {}, true, true, false, std::nullopt});
    ASSERT_TRUE(child.ok()) << child.error().chain_text();
    {
        // cat ends at the end of its input, so the write end has to be closed with this scope
        // before wait() below can return.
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
        // Copied out because the child object is gone by the time the id is probed.
        pid = child->pid();
    }
    EXPECT_EQ(::kill(pid, 0), -1);  // reaped: the pid is gone
}

// One signal mask the child reports for itself ("SigIgn", "SigBlk"), as
// hexadecimal text.
std::string child_signal_mask(const std::string& field, std::vector<int> default_signals) {
    auto child = ChildProcess::spawn(
        {"cat", {"/proc/self/status"}, false, true, false, std::nullopt}, default_signals);
    EXPECT_TRUE(child.ok());
    if (!child.ok()) return "";
    FdReader out(child->take_stdout());
    std::string status;
    char buffer[4096];
    for (;;) {
        // Reads up to end of file, since one read may return just part of the text.
        auto n = out.read_some(buffer);
        if (!n.ok() || *n == 0) break;
        status.append(buffer, *n);
    }
    const size_t at = status.find(field + ":\t");
    // Skips the name, the colon and the tab, then takes the 16 digits of a 64-bit mask: for
    // "SigIgn" the digits start 6 + 2 = 8 characters after the match.
    return at == std::string::npos ? "" : status.substr(at + field.size() + 2, 16);
}

std::string child_ignored_signals(std::vector<int> default_signals) {
    return child_signal_mask("SigIgn", std::move(default_signals));
}

TEST(ChildProcess, DefaultSignalsAreResetInTheChildOnly) {
    const auto previous = signal(SIGPIPE, SIG_IGN);
    // Signal n is bit n - 1 in these masks, so SIGPIPE, 13 on Linux, is bit 12, or 0x1000.
    const uint64_t sigpipe_bit = uint64_t{1} << (SIGPIPE - 1);
    const uint64_t inherited = std::stoull(child_ignored_signals({}), nullptr, 16);
    const uint64_t reset = std::stoull(child_ignored_signals({SIGPIPE}), nullptr, 16);
    signal(SIGPIPE, previous);
    EXPECT_NE(inherited & sigpipe_bit, 0u);
    EXPECT_EQ(reset & sigpipe_bit, 0u);
}

TEST(ChildProcess, ChildStartsWithNoSignalBlocked) {
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
    const std::string child_blocked = child_signal_mask("SigBlk", {});
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    EXPECT_EQ(child_blocked, "0000000000000000");
}

}  // namespace
}  // namespace quorvel::common

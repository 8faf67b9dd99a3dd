#include "main/recognition/library_abort_handlers.h"

#include <fcntl.h>
#include <ggml.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

#include "quorvel/common/file_io.h"
#include "quorvel/common/testing/scratch_directory.h"

namespace quorvel::stt {
namespace {

namespace fs = std::filesystem;

// A forked child that aborts through ggml or an uncaught exception, with a
// "debugger" on its PATH that would announce itself on standard output and
// leave a mark, and an environment asking ggml for its backtrace: neither
// may run, and standard output (on a worker, the frame pipe) stays empty.
class LibraryAbortHandlers : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string debugger = "echo '[New Thread 1]'\ntouch '" + mark_.string() + "'\n";
        scratch_.write_script("gdb", debugger);
        scratch_.write_script("lldb", debugger);
    }

    // Runs in the death-test child before it aborts.
    void prepare_child() const {
        ::setenv("PATH", scratch_.path().c_str(), 1);
        ::unsetenv("GGML_NO_BACKTRACE");
        ::setenv("GGML_BACKTRACE_LLDB", "1", 1);
        const int out = ::open(stdout_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(out, STDOUT_FILENO);
        install_library_abort_handlers();
    }

    void expect_quiet_end() const {
        EXPECT_FALSE(fs::exists(mark_)) << "a debugger ran";
        auto written = common::read_whole_file(stdout_.string());
        ASSERT_TRUE(written.ok());
        EXPECT_EQ(std::string(written->begin(), written->end()), "");
    }

    const common::testing_support::ScratchDirectory scratch_{"abort-handlers"};
    const fs::path mark_ = scratch_.path() / "debugger-ran";
    const fs::path stdout_ = scratch_.path() / "stdout";
};

TEST_F(LibraryAbortHandlers, AGgmlAssertionAbortsWithItsMessageOnStandardErrorOnly) {
    EXPECT_EXIT(
        {
            prepare_child();
            ggml_abort("ggml.c", 42, "GGML_ASSERT(%s) failed", "n_dims <= 4");
        },
        ::testing::KilledBySignal(SIGABRT), "ggml.c:42: GGML_ASSERT\\(n_dims <= 4\\) failed");
    expect_quiet_end();
}

TEST_F(LibraryAbortHandlers, AnUncaughtExceptionAbortsWithItsMessageOnStandardErrorOnly) {
    EXPECT_EXIT(
        {
            prepare_child();
            // Off the main thread, as a library's worker thread would throw.
            std::thread([] { throw std::out_of_range("map::at"); }).join();
        },
        ::testing::KilledBySignal(SIGABRT), "terminated by an uncaught exception: map::at");
    expect_quiet_end();
}

}  // namespace
}  // namespace quorvel::stt

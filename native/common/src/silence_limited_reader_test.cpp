/*
 * Tests the reader on real pipes: data and end of stream must come through as ordinary results,
 * and a quiet pipe must fail with the given message even while signals interrupt the wait.
 */
#include "quorvel/common/silence_limited_reader.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "quorvel/common/unique_fd.h"

namespace quorvel::common {
namespace {

using namespace std::chrono_literals;

// Has to be a real handler: the default action would end the process, and an ignored signal would
// not interrupt the wait.
void ignore_signal(int) {}

struct Pipe {
    Pipe() {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        read_end = UniqueFd(fds[0]);
        write_end = UniqueFd(fds[1]);
    }
    UniqueFd read_end;
    UniqueFd write_end;
};

TEST(SilenceLimitedFdReader, ReturnsWhatArrivesAndZeroAtTheEnd) {
    Pipe pipe;
    SilenceLimitedFdReader reader(pipe.read_end.get(), 10s, "silent");
    ASSERT_EQ(::write(pipe.write_end.get(), "abc", 3), 3);
    char buffer[8] = {};
    auto got = reader.read_some(buffer);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(std::string(buffer, *got), "abc");
    // With the last write end closed, the next read reports the end as 0 bytes instead of waiting
    // for the limit.
    pipe.write_end.reset();
    got = reader.read_some(buffer);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, 0u);
    EXPECT_FALSE(reader.went_silent());

    // A closed descriptor fails at once rather than after the limit.
    SilenceLimitedFdReader closed(-1, std::chrono::hours(1), "silent");
    EXPECT_FALSE(closed.read_some(buffer).ok());
    EXPECT_FALSE(closed.went_silent());
}

// Signals landing during the wait (no SA_RESTART) neither fail the read
// nor keep it from ending with the silence error.
TEST(SilenceLimitedFdReader, FailsWithItsMessageWhenNothingArrivesDespiteSignals) {
    struct sigaction action {};
    action.sa_handler = ignore_signal;
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    Pipe pipe;
    SilenceLimitedFdReader reader(pipe.read_end.get(), 500ms, "the peer sent nothing");
    std::atomic<bool> done{false};
    Result<size_t> got = size_t{0};
    std::thread thread([&] {
        char buffer[8];
        got = reader.read_some(buffer);
        done = true;
    });
    // A signal every 20ms interrupts the 500ms wait about 25 times; if each one restarted the
    // limit, this loop would not end.
    while (!done) {
        // The handle stays valid until the join, even if the thread has just finished.
        pthread_kill(thread.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(20ms);
    }
    thread.join();
    // Restored only after the join, when no more signals are sent.
    sigaction(SIGUSR1, &previous, nullptr);

    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().chain_text(), "the peer sent nothing");
    EXPECT_TRUE(reader.went_silent());
}

}  // namespace
}  // namespace quorvel::common

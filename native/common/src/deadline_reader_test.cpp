#include "quorvel/common/deadline_reader.h"

#include <fcntl.h>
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
using Clock = DeadlineFdReader::Clock;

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

TEST(DeadlineFdReader, ReturnsWhatArrivesAndZeroAtTheEnd) {
    Pipe pipe;
    DeadlineFdReader reader(pipe.read_end.get(), Clock::now() + 10s, "too late");
    ASSERT_EQ(::write(pipe.write_end.get(), "abc", 3), 3);
    char buffer[8] = {};
    auto got = reader.read_some(buffer);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(std::string(buffer, *got), "abc");
    pipe.write_end.reset();
    got = reader.read_some(buffer);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, 0u);
    EXPECT_FALSE(reader.missed_deadline());

    // A closed descriptor fails at once rather than at the deadline.
    DeadlineFdReader closed(-1, Clock::now() + 1h, "too late");
    EXPECT_FALSE(closed.read_some(buffer).ok());
    EXPECT_FALSE(closed.missed_deadline());
}

// Signals landing during the wait (no SA_RESTART) neither fail the read
// nor keep it from ending with the deadline's error.
TEST(DeadlineFdReader, FailsWithItsMessageWhenNothingArrivesDespiteSignals) {
    struct sigaction action {};
    action.sa_handler = ignore_signal;
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    Pipe pipe;
    DeadlineFdReader reader(pipe.read_end.get(), Clock::now() + 500ms, "the peer sent nothing");
    std::atomic<bool> done{false};
    Result<size_t> got = size_t{0};
    std::thread thread([&] {
        char buffer[8];
        got = reader.read_some(buffer);
        done = true;
    });
    while (!done) {
        pthread_kill(thread.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(20ms);
    }
    thread.join();
    sigaction(SIGUSR1, &previous, nullptr);

    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().chain_text(), "the peer sent nothing");
    EXPECT_TRUE(reader.missed_deadline());
}

// A peer that writes without pause does not carry the reader past the
// deadline: bytes that were waiting do not count once it has passed.
TEST(DeadlineFdReader, APeerThatNeverStopsWritingFailsAtTheDeadline) {
    Pipe pipe;
    // Non-blocking, so that the writer sees `stop` also with a full pipe.
    ASSERT_EQ(::fcntl(pipe.write_end.get(), F_SETFL, O_NONBLOCK), 0);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        const std::string bytes(512, 'x');
        while (!stop) (void)::write(pipe.write_end.get(), bytes.data(), bytes.size());
    });
    DeadlineFdReader reader(pipe.read_end.get(), Clock::now() + 300ms, "too late");
    char buffer[256];
    Result<size_t> got = size_t{0};
    uint64_t total = 0;
    while ((got = reader.read_some(buffer)).ok()) total += *got;
    stop = true;
    writer.join();

    EXPECT_GT(total, 0u);
    EXPECT_EQ(got.error().chain_text(), "too late");
    EXPECT_TRUE(reader.missed_deadline());
}

// The stall check is asked while nothing arrives and ends the read before
// the deadline once it says the peer stalled; a deadline that comes first
// still ends it with its own message.
TEST(DeadlineFdReader, AStalledPeerFailsTheReadBeforeTheDeadline) {
    Pipe pipe;
    int asked = 0;
    DeadlineFdReader stalls(pipe.read_end.get(), Clock::now() + 1h, "too late",
                            DeadlineFdReader::StallCheck{
                                10ms, [&](Clock::time_point) { return ++asked == 3; }, "stalled"});
    char buffer[8];
    auto got = stalls.read_some(buffer);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().chain_text(), "stalled");
    EXPECT_EQ(asked, 3);
    EXPECT_TRUE(stalls.found_stalled());
    EXPECT_FALSE(stalls.missed_deadline());

    DeadlineFdReader late(
        pipe.read_end.get(), Clock::now() + 50ms, "too late",
        DeadlineFdReader::StallCheck{1h, [](Clock::time_point) { return true; }, "stalled"});
    got = late.read_some(buffer);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().chain_text(), "too late");
    EXPECT_FALSE(late.found_stalled());
}

}  // namespace
}  // namespace quorvel::common

#include "quorvel/common/byte_stream.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace quorvel::common {
namespace {

std::atomic<int> signals_handled{0};

void count_signal(int) { signals_handled.fetch_add(1); }

// A blocked read that a signal interrupts (no SA_RESTART, so the kernel
// returns EINTR) must go on reading instead of failing.
TEST(FdReader, RetriesAReadInterruptedByASignal) {
    struct sigaction action {};
    action.sa_handler = count_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    UniqueFd write_end(fds[1]);
    FdReader reader{UniqueFd(fds[0])};

    std::atomic<bool> reading{false};
    Result<size_t> got = size_t{0};
    char buffer[8] = {};
    std::thread thread([&] {
        reading = true;
        got = reader.read_some(buffer);
    });
    while (!reading) std::this_thread::yield();
    // Several signals, spread out, so that some land while the read blocks.
    // Each is sent only once the one before it has been handled: two that
    // are pending at once count as one, which a loaded machine can make
    // happen.
    signals_handled = 0;
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        pthread_kill(thread.native_handle(), SIGUSR1);
        while (signals_handled <= i) std::this_thread::yield();
    }
    ASSERT_EQ(::write(write_end.get(), "abc", 3), 3);
    thread.join();
    sigaction(SIGUSR1, &previous, nullptr);

    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, 3u);
    EXPECT_EQ(std::string(buffer, 3), "abc");
}

}  // namespace
}  // namespace quorvel::common

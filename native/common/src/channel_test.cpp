/*
 * Checks the channel made without a capacity: values arrive in order, and an idle live sender, a
 * vanished sender and a closed receiver each give a different outcome.
 */
#include "quorvel/common/channel.h"

#include <gtest/gtest.h>

#include <thread>

namespace quorvel::common {
namespace {

using namespace std::chrono_literals;

TEST(Channel, DeliversInOrderThenReportsDisconnection) {
    auto [sender, receiver] = make_channel<int>();
    // The only sender moves into the thread, so it is gone after the join and the final receive
    // reports Disconnected instead of waiting.
    std::thread producer([s = std::move(sender)]() mutable {
        for (int i = 0; i < 100; ++i) s.send(i);
    });
    producer.join();
    int value = -1;
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(receiver.receive(value), ReceiveStatus::Received);
        EXPECT_EQ(value, i);
    }
    EXPECT_EQ(receiver.receive(value), ReceiveStatus::Disconnected);
}

TEST(Channel, TimesOutWhileASenderLivesAndSendFailsWithoutReceiver) {
    auto [sender, receiver] = make_channel<int>();
    int value = 0;
    EXPECT_EQ(receiver.receive_until(std::chrono::steady_clock::now() + 5ms, value),
              ReceiveStatus::TimedOut);
    receiver.close();
    EXPECT_FALSE(sender.send(1));
}

}  // namespace
}  // namespace quorvel::common

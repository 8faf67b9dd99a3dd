/*
 * These tests pin down the bounded channel's contract: a full queue refuses a send at once, values
 * come out in the order each sender put them in, and disconnection shows only after the queue is
 * drained. The first three run on one thread, so their results don't depend on timing; the last
 * one makes several producers contend for eight slots.
 */
#include "quorvel/common/bounded_channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::common {
namespace {

TEST(BoundedChannel, HoldsCapacityThenRefusesAndKeepsTheValue) {
    auto [sender, receiver] = make_bounded_channel<std::string>(3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(sender.try_send(std::to_string(i)), TrySendStatus::Sent);
    std::string extra = "kept";
    EXPECT_EQ(sender.try_send(extra), TrySendStatus::Full);
    EXPECT_EQ(extra, "kept");
    std::string out;
    ASSERT_EQ(receiver.receive(out), ReceiveStatus::Received);
    EXPECT_EQ(out, "0");
    EXPECT_EQ(sender.try_send(extra), TrySendStatus::Sent);  // a slot came free
    for (const char* want : {"1", "2", "kept"}) {
        ASSERT_EQ(receiver.try_receive(out), ReceiveStatus::Received);
        EXPECT_EQ(out, want);
    }
    // The sender is still alive here, so an empty queue gives TimedOut, not Disconnected.
    EXPECT_EQ(receiver.try_receive(out), ReceiveStatus::TimedOut);
}

TEST(BoundedChannel, EndsAfterQueuedValuesWhenEverySenderIsGone) {
    auto [sender, receiver] = make_bounded_channel<int>(4);
    auto copy = sender;
    EXPECT_EQ(sender.try_send(1), TrySendStatus::Sent);
    // Assigning an empty sender drops one of two handles; the channel must stay open for the copy.
    sender = BoundedSender<int>();
    EXPECT_EQ(copy.try_send(2), TrySendStatus::Sent);
    { auto gone = std::move(copy); }
    int out = 0;
    ASSERT_EQ(receiver.receive(out), ReceiveStatus::Received);
    EXPECT_EQ(out, 1);
    ASSERT_EQ(receiver.receive(out), ReceiveStatus::Received);
    EXPECT_EQ(out, 2);
    EXPECT_EQ(receiver.receive(out), ReceiveStatus::Disconnected);
}

TEST(BoundedChannel, ClosedReceiverRefusesSends) {
    auto [sender, receiver] = make_bounded_channel<int>(4);
    receiver.close();
    EXPECT_EQ(sender.try_send(1), TrySendStatus::Closed);
}

// Senders on several threads against a waiting receiver: nothing is lost
// or duplicated, and each sender's values keep their order.
TEST(BoundedChannel, ManySendersOneWaitingReceiver) {
    constexpr int SENDERS = 4;
    constexpr int VALUES = 20000;
    auto [sender, receiver] = make_bounded_channel<int>(8);
    std::vector<std::thread> threads;
    for (int s = 0; s < SENDERS; ++s) {
        threads.emplace_back([s, own = sender]() mutable {
            for (int v = 0; v < VALUES; ++v) {
                // Each value encodes its sender and position: s = 2, v = 5 gives 40005, which the
                // receiver splits back with / and % by 20000.
                int value = s * VALUES + v;
                while (own.try_send(value) == TrySendStatus::Full) std::this_thread::yield();
            }
        });
    }
    // The threads hold their own copies, so this original must go too, or the receive loop below
    // would never see Disconnected.
    sender = BoundedSender<int>();
    std::vector<int> last(SENDERS, -1);
    int received = 0;
    int out = 0;
    while (receiver.receive(out) == ReceiveStatus::Received) {
        const int s = out / VALUES;
        // Strictly greater rejects repeats as well as reordering; starting at -1 lets position 0
        // pass. Lost values show up in the final count.
        ASSERT_GT(out % VALUES, last[s]);
        last[s] = out % VALUES;
        ++received;
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(received, SENDERS * VALUES);
}

}  // namespace
}  // namespace quorvel::common

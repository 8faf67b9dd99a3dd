#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "quorvel/common/channel.h"

namespace quorvel::common {

// Bounded first-in first-out channel whose senders never lock or wait:
// try_send either places the value in a free slot or gives it back. Made for
// producers on real-time threads. The slots form a ring with a sequence
// number each (the bounded multi-producer queue of D. Vyukov), so several
// senders may send at once. The receiver waits on an atomic counter that
// senders bump; a send wakes it only when it sleeps. As with Channel, the
// receiver sees the end once every sender is gone and the queue is empty.
template <typename T>
class BoundedSender;
template <typename T>
class BoundedReceiver;

template <typename T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> make_bounded_channel(size_t capacity);

enum class TrySendStatus { Sent, Full, Closed };

namespace bounded_channel_detail {

template <typename T>
class Ring {
public:
    explicit Ring(size_t capacity) : slots_(capacity) {
        for (size_t i = 0; i < capacity; ++i) slots_[i].sequence.store(i);
    }

    // Moves `value` in on success; leaves it untouched when full.
    bool push(T& value) {
        uint64_t position = tail_.load(std::memory_order_relaxed);
        for (;;) {
            Slot& slot = slots_[position % slots_.size()];
            const uint64_t sequence = slot.sequence.load(std::memory_order_acquire);
            const auto diff = static_cast<int64_t>(sequence - position);
            if (diff == 0) {
                if (tail_.compare_exchange_weak(position, position + 1,
                                                std::memory_order_relaxed)) {
                    slot.value.emplace(std::move(value));
                    slot.sequence.store(position + 1, std::memory_order_release);
                    return true;
                }
            } else if (diff < 0) {
                return false;
            } else {
                position = tail_.load(std::memory_order_relaxed);
            }
        }
    }

    bool pop(T& out) {
        uint64_t position = head_.load(std::memory_order_relaxed);
        for (;;) {
            Slot& slot = slots_[position % slots_.size()];
            const uint64_t sequence = slot.sequence.load(std::memory_order_acquire);
            const auto diff = static_cast<int64_t>(sequence - (position + 1));
            if (diff == 0) {
                if (head_.compare_exchange_weak(position, position + 1,
                                                std::memory_order_relaxed)) {
                    out = std::move(*slot.value);
                    slot.value.reset();
                    slot.sequence.store(position + slots_.size(), std::memory_order_release);
                    return true;
                }
            } else if (diff < 0) {
                return false;
            } else {
                position = head_.load(std::memory_order_relaxed);
            }
        }
    }

private:
    struct Slot {
        std::atomic<uint64_t> sequence{0};
        std::optional<T> value;
    };
    std::vector<Slot> slots_;
    alignas(64) std::atomic<uint64_t> tail_{0};
    alignas(64) std::atomic<uint64_t> head_{0};
};

template <typename T>
struct Shared {
    explicit Shared(size_t capacity) : ring(capacity) {}
    Ring<T> ring;
    std::atomic<uint32_t> wakeups{0};
    std::atomic<int> senders{0};
    std::atomic<bool> receiver_alive{true};
};

}  // namespace bounded_channel_detail

template <typename T>
class BoundedSender {
public:
    BoundedSender() = default;
    BoundedSender(const BoundedSender& other) : shared_(other.shared_) { attach(); }
    BoundedSender(BoundedSender&& other) noexcept : shared_(std::move(other.shared_)) {}
    BoundedSender& operator=(BoundedSender other) noexcept {
        std::swap(shared_, other.shared_);
        return *this;
    }
    ~BoundedSender() { detach(); }

    // Never blocks. On Full or Closed the value is left with the caller.
    TrySendStatus try_send(T& value) {
        if (!shared_ || !shared_->receiver_alive.load(std::memory_order_acquire)) {
            return TrySendStatus::Closed;
        }
        if (!shared_->ring.push(value)) return TrySendStatus::Full;
        shared_->wakeups.fetch_add(1, std::memory_order_release);
        shared_->wakeups.notify_one();
        return TrySendStatus::Sent;
    }
    TrySendStatus try_send(T&& value) { return try_send(value); }

private:
    friend std::pair<BoundedSender<T>, BoundedReceiver<T>> make_bounded_channel<T>(size_t);
    explicit BoundedSender(std::shared_ptr<bounded_channel_detail::Shared<T>> shared)
        : shared_(std::move(shared)) {
        attach();
    }
    void attach() {
        if (shared_) shared_->senders.fetch_add(1, std::memory_order_acq_rel);
    }
    void detach() {
        if (!shared_) return;
        shared_->senders.fetch_sub(1, std::memory_order_acq_rel);
        shared_->wakeups.fetch_add(1, std::memory_order_release);
        shared_->wakeups.notify_all();
        shared_.reset();
    }

    std::shared_ptr<bounded_channel_detail::Shared<T>> shared_;
};

template <typename T>
class BoundedReceiver {
public:
    BoundedReceiver() = default;
    BoundedReceiver(BoundedReceiver&&) noexcept = default;
    BoundedReceiver& operator=(BoundedReceiver&& other) noexcept {
        close();
        shared_ = std::move(other.shared_);
        return *this;
    }
    BoundedReceiver(const BoundedReceiver&) = delete;
    BoundedReceiver& operator=(const BoundedReceiver&) = delete;
    ~BoundedReceiver() { close(); }

    // Blocks until a value arrives or every sender is gone; queued values
    // come before the end.
    ReceiveStatus receive(T& out) {
        for (;;) {
            const uint32_t seen = shared_->wakeups.load(std::memory_order_acquire);
            if (shared_->ring.pop(out)) return ReceiveStatus::Received;
            if (shared_->senders.load(std::memory_order_acquire) == 0) {
                // A sender may have sent just before it left.
                return shared_->ring.pop(out) ? ReceiveStatus::Received
                                              : ReceiveStatus::Disconnected;
            }
            shared_->wakeups.wait(seen, std::memory_order_acquire);
        }
    }

    // Takes a queued value without waiting; TimedOut means nothing was queued.
    ReceiveStatus try_receive(T& out) {
        if (shared_->ring.pop(out)) return ReceiveStatus::Received;
        if (shared_->senders.load(std::memory_order_acquire) == 0) {
            return shared_->ring.pop(out) ? ReceiveStatus::Received : ReceiveStatus::Disconnected;
        }
        return ReceiveStatus::TimedOut;
    }

    // Makes later sends fail. Values still queued are freed with the channel.
    void close() {
        if (!shared_) return;
        shared_->receiver_alive.store(false, std::memory_order_release);
        shared_.reset();
    }

private:
    friend std::pair<BoundedSender<T>, BoundedReceiver<T>> make_bounded_channel<T>(size_t);
    explicit BoundedReceiver(std::shared_ptr<bounded_channel_detail::Shared<T>> shared)
        : shared_(std::move(shared)) {}

    std::shared_ptr<bounded_channel_detail::Shared<T>> shared_;
};

// `capacity` must be at least 1.
template <typename T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> make_bounded_channel(size_t capacity) {
    auto shared = std::make_shared<bounded_channel_detail::Shared<T>>(capacity);
    return {BoundedSender<T>(shared), BoundedReceiver<T>(shared)};
}

}  // namespace quorvel::common

#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quorvel::common {

// Unbounded first-in first-out channel. The receiver learns that the channel
// is disconnected once every sender is gone and nothing is queued; a sender
// learns that the receiver is gone from a failed send.
template <typename T>
class ChannelSender;
template <typename T>
class ChannelReceiver;

template <typename T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel();

namespace channel_detail {

template <typename T>
struct Shared {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;
    int senders = 0;
    bool receiver_alive = true;
};

}  // namespace channel_detail

enum class ReceiveStatus { Received, TimedOut, Disconnected };

template <typename T>
class ChannelSender {
public:
    ChannelSender() = default;
    ChannelSender(const ChannelSender& other) : shared_(other.shared_) { attach(); }
    ChannelSender(ChannelSender&& other) noexcept : shared_(std::move(other.shared_)) {}
    ChannelSender& operator=(ChannelSender other) noexcept {
        std::swap(shared_, other.shared_);
        return *this;
    }
    ~ChannelSender() { detach(); }

    // False when the receiver is gone; the value is dropped then.
    bool send(T value) {
        if (!shared_) return false;
        {
            std::lock_guard lock(shared_->mutex);
            if (!shared_->receiver_alive) return false;
            shared_->queue.push_back(std::move(value));
        }
        shared_->ready.notify_one();
        return true;
    }

private:
    friend std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel<T>();
    explicit ChannelSender(std::shared_ptr<channel_detail::Shared<T>> shared)
        : shared_(std::move(shared)) {
        attach();
    }
    void attach() {
        if (!shared_) return;
        std::lock_guard lock(shared_->mutex);
        ++shared_->senders;
    }
    void detach() {
        if (!shared_) return;
        {
            std::lock_guard lock(shared_->mutex);
            --shared_->senders;
        }
        shared_->ready.notify_all();
        shared_.reset();
    }

    std::shared_ptr<channel_detail::Shared<T>> shared_;
};

template <typename T>
class ChannelReceiver {
public:
    ChannelReceiver() = default;
    ChannelReceiver(ChannelReceiver&&) noexcept = default;
    ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
        close();
        shared_ = std::move(other.shared_);
        return *this;
    }
    ChannelReceiver(const ChannelReceiver&) = delete;
    ChannelReceiver& operator=(const ChannelReceiver&) = delete;
    ~ChannelReceiver() { close(); }

    // Waits until a value arrives, the deadline passes or the channel is
    // disconnected. Queued values are delivered before disconnection.
    ReceiveStatus receive_until(std::chrono::steady_clock::time_point deadline, T& out) {
        std::unique_lock lock(shared_->mutex);
        shared_->ready.wait_until(lock, deadline,
                                  [&] { return !shared_->queue.empty() || shared_->senders == 0; });
        return take(out);
    }

    // Blocks until a value arrives or the channel is disconnected.
    ReceiveStatus receive(T& out) {
        std::unique_lock lock(shared_->mutex);
        shared_->ready.wait(lock, [&] { return !shared_->queue.empty() || shared_->senders == 0; });
        return take(out);
    }

    // Takes a queued value without waiting.
    ReceiveStatus try_receive(T& out) {
        std::lock_guard lock(shared_->mutex);
        return take(out);
    }

    // Drops queued values and makes later sends fail.
    void close() {
        if (!shared_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(shared_->mutex);
            shared_->receiver_alive = false;
            dropped.swap(shared_->queue);
        }
        shared_.reset();
    }

private:
    friend std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel<T>();
    explicit ChannelReceiver(std::shared_ptr<channel_detail::Shared<T>> shared)
        : shared_(std::move(shared)) {}

    ReceiveStatus take(T& out) {
        if (!shared_->queue.empty()) {
            out = std::move(shared_->queue.front());
            shared_->queue.pop_front();
            return ReceiveStatus::Received;
        }
        return shared_->senders == 0 ? ReceiveStatus::Disconnected : ReceiveStatus::TimedOut;
    }

    std::shared_ptr<channel_detail::Shared<T>> shared_;
};

template <typename T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel() {
    auto shared = std::make_shared<channel_detail::Shared<T>>();
    return {ChannelSender<T>(shared), ChannelReceiver<T>(shared)};
}

}  // namespace quorvel::common

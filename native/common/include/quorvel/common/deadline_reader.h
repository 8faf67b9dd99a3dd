#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "quorvel/common/byte_stream.h"

namespace quorvel::common {

// Reads a file descriptor like FdReader, but no read waits past `deadline`:
// once it has passed, reads fail with `deadline_message`, however much the
// peer has sent before. For a peer that may hang or talk without end, so
// that its reader never waits forever. The descriptor is borrowed.
class DeadlineFdReader : public ByteReader {
public:
    using Clock = std::chrono::steady_clock;

    // Asked every `interval` while a read waits with nothing to read:
    // `stalled` tells whether the peer has stopped working, and then the
    // read fails with `message` before the deadline. The deadline wins when
    // both are due.
    struct StallCheck {
        std::chrono::milliseconds interval;
        std::function<bool(Clock::time_point now)> stalled;
        std::string message;
    };

    DeadlineFdReader(int fd, Clock::time_point deadline, std::string deadline_message,
                     std::optional<StallCheck> stall_check = std::nullopt)
        : fd_(fd),
          deadline_(deadline),
          deadline_message_(std::move(deadline_message)),
          stall_check_(std::move(stall_check)) {}

    Result<size_t> read_some(std::span<char> buffer) override;

    // True once a read has failed because the deadline passed.
    bool missed_deadline() const { return missed_deadline_; }
    // True once a read has failed because the peer stalled.
    bool found_stalled() const { return found_stalled_; }

private:
    int fd_;
    Clock::time_point deadline_;
    std::string deadline_message_;
    std::optional<StallCheck> stall_check_;
    bool missed_deadline_ = false;
    bool found_stalled_ = false;
};

}  // namespace quorvel::common

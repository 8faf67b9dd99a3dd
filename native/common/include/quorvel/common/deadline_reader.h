#pragma once

#include <chrono>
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

    DeadlineFdReader(int fd, Clock::time_point deadline, std::string deadline_message)
        : fd_(fd), deadline_(deadline), deadline_message_(std::move(deadline_message)) {}

    Result<size_t> read_some(std::span<char> buffer) override;

    // True once a read has failed because the deadline passed.
    bool missed_deadline() const { return missed_deadline_; }

private:
    int fd_;
    Clock::time_point deadline_;
    std::string deadline_message_;
    bool missed_deadline_ = false;
};

}  // namespace quorvel::common

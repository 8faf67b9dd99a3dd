#pragma once

#include <chrono>
#include <span>
#include <string>

#include "quorvel/common/byte_stream.h"

namespace quorvel::common {

// Writes a file descriptor like FdWriter, but a write that the peer takes
// nothing of for `silence_limit` fails with `silence_message` instead of
// waiting on: for a peer that may stop reading. The descriptor is borrowed
// and must be non-blocking (O_NONBLOCK); every write that moves bytes
// starts the clock anew.
class SilenceLimitedFdWriter : public ByteWriter {
public:
    SilenceLimitedFdWriter(int fd, std::chrono::milliseconds silence_limit,
                           std::string silence_message)
        : fd_(fd), silence_limit_(silence_limit), silence_message_(std::move(silence_message)) {}

    Result<size_t> write_some(std::span<const char> bytes) override;

    // True once a write has failed because the limit passed.
    bool went_silent() const { return went_silent_; }

private:
    int fd_;
    std::chrono::milliseconds silence_limit_;
    std::string silence_message_;
    bool went_silent_ = false;
};

}  // namespace quorvel::common

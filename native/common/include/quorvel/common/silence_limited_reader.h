#pragma once

#include <chrono>
#include <span>
#include <string>

#include "quorvel/common/byte_stream.h"

namespace quorvel::common {

// Reads a file descriptor like FdReader, but a read that sees no byte for
// `silence_limit` fails with `silence_message` instead of waiting on: for a
// peer that may hang, so that its reader never waits forever. Every read
// that returns data starts the clock anew. The descriptor is borrowed.
class SilenceLimitedFdReader : public ByteReader {
public:
    SilenceLimitedFdReader(int fd, std::chrono::milliseconds silence_limit,
                           std::string silence_message)
        : fd_(fd), silence_limit_(silence_limit), silence_message_(std::move(silence_message)) {}

    Result<size_t> read_some(std::span<char> buffer) override;

    // True once a read has failed because the limit passed.
    bool went_silent() const { return went_silent_; }

private:
    int fd_;
    std::chrono::milliseconds silence_limit_;
    std::string silence_message_;
    bool went_silent_ = false;
};

}  // namespace quorvel::common

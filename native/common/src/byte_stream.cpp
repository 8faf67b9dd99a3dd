/*
 * Descriptor reads and writes retry when a signal interrupts them and may move fewer bytes than
 * asked. The buffered reader cuts down on small reads of its inner source, and the two free
 * functions loop over partial transfers until the whole span is done.
 */
#include "quorvel/common/byte_stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quorvel::common {

Result<size_t> FdReader::read_some(std::span<char> buffer) {
    for (;;) {
        ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return Error::from_errno(errno);
    }
}

Result<size_t> BufferedReader::read_some(std::span<char> buffer) {
    if (buffer.empty()) return size_t{0};
    // Refills only once drained, so a read can come back short: with 10 bytes left, a request for
    // 100 gets 10.
    if (begin_ == end_) {
        // Large reads bypass the buffer rather than being copied twice.
        if (buffer.size() >= buffer_.size()) return inner_.read_some(buffer);
        QUORVEL_ASSIGN_OR_RETURN(size_t filled, inner_.read_some(buffer_));
        begin_ = 0;
        end_ = filled;
        if (filled == 0) return size_t{0};
    }
    size_t n = std::min(buffer.size(), end_ - begin_);
    std::memcpy(buffer.data(), buffer_.data() + begin_, n);
    begin_ += n;
    return n;
}

Result<size_t> FdWriter::write_some(std::span<const char> bytes) {
    for (;;) {
        ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return Error::from_errno(errno);
    }
}

Status read_exact(ByteReader& reader, std::span<char> buffer) {
    while (!buffer.empty()) {
        QUORVEL_ASSIGN_OR_RETURN(size_t n, reader.read_some(buffer));
        // Zero means the stream ended early; bytes already read stay consumed.
        if (n == 0) return Error("failed to fill whole buffer");
        buffer = buffer.subspan(n);
    }
    return {};
}

Status write_all(ByteWriter& writer, std::span<const char> bytes) {
    while (!bytes.empty()) {
        QUORVEL_ASSIGN_OR_RETURN(size_t n, writer.write_some(bytes));
        // Without this check, a writer that keeps taking nothing would loop forever.
        if (n == 0) return Error("failed to write whole buffer");
        bytes = bytes.subspan(n);
    }
    return {};
}

}  // namespace quorvel::common

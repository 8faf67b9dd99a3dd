/*
 * Cuts a byte stream into lines that keep their line feed, copying from a refillable buffer into
 * the caller's string. begin_ and end_ bound the unread bytes and persist between calls, so one
 * refill can serve several lines.
 */
#include "quorvel/common/line_reader.h"

#include <cstring>

namespace quorvel::common {

// With an empty buffer, reads could bring no bytes and would look like the end.
LineReader::LineReader(ByteReader& source, size_t read_size)
    : source_(source), buffer_(read_size > 0 ? read_size : 1) {}

Result<bool> LineReader::read_line(std::string& line) {
    line.clear();
    for (;;) {
        if (begin_ < end_) {
            const char* start = buffer_.data() + begin_;
            const size_t available = end_ - begin_;
            const void* newline = std::memchr(start, '\n', available);
            const size_t taken =
                newline ? static_cast<size_t>(static_cast<const char*>(newline) - start) + 1
                        : available;
            line.append(start, taken);
            begin_ += taken;
            if (newline) return true;
        }
        // Returns a last line without a feed once; the next call finds nothing and gives false.
        if (ended_) return !line.empty();
        // The line so far lives in `line`, so the whole buffer can be refilled.
        QUORVEL_ASSIGN_OR_RETURN(const size_t n, source_.read_some(buffer_));
        begin_ = 0;
        end_ = n;
        if (n == 0) ended_ = true;
    }
}

}  // namespace quorvel::common

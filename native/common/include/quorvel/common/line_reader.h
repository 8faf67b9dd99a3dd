#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "quorvel/common/byte_stream.h"
#include "quorvel/common/result.h"

namespace quorvel::common {

// Splits a byte stream into lines. Each line is the bytes up to and
// including the next "\n"; the last one may lack it. Bytes are not checked
// or changed: callers decide about "\r" and encodings.
class LineReader {
public:
    explicit LineReader(ByteReader& source, size_t read_size = 64 * 1024);

    // Fills `line` with the next line; false (and `line` empty) once the
    // stream has ended with no bytes left. A read error is passed on, and
    // the part of the line read before it is lost.
    Result<bool> read_line(std::string& line);

private:
    ByteReader& source_;
    std::vector<char> buffer_;
    size_t begin_ = 0;
    size_t end_ = 0;
    bool ended_ = false;
};

}  // namespace quorvel::common

#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "quorvel/common/result.h"
#include "quorvel/common/unique_fd.h"

namespace quorvel::common {

// A source of bytes. read_some returns 0 only at the end of the stream.
class ByteReader {
public:
    virtual ~ByteReader() = default;
    virtual Result<size_t> read_some(std::span<char> buffer) = 0;
};

// A sink of bytes. write_some returns how many bytes were taken.
class ByteWriter {
public:
    virtual ~ByteWriter() = default;
    virtual Result<size_t> write_some(std::span<const char> bytes) = 0;
    virtual Status flush() { return {}; }
};

// Reads a file descriptor directly; interrupted reads are retried. Owns the
// descriptor when given a UniqueFd, borrows it when given an int.
class FdReader : public ByteReader {
public:
    explicit FdReader(int fd) : fd_(fd) {}
    explicit FdReader(UniqueFd fd) : owned_(std::move(fd)), fd_(owned_.get()) {}
    Result<size_t> read_some(std::span<char> buffer) override;

private:
    UniqueFd owned_;
    int fd_;
};

// Buffers another reader so that small reads do not each cost a system call.
class BufferedReader : public ByteReader {
public:
    explicit BufferedReader(ByteReader& inner, size_t capacity = 64 * 1024)
        : inner_(inner), buffer_(capacity) {}
    Result<size_t> read_some(std::span<char> buffer) override;

private:
    ByteReader& inner_;
    std::vector<char> buffer_;
    size_t begin_ = 0;
    size_t end_ = 0;
};

// Writes a file descriptor directly; interrupted writes are retried.
class FdWriter : public ByteWriter {
public:
    explicit FdWriter(int fd) : fd_(fd) {}
    explicit FdWriter(UniqueFd fd) : owned_(std::move(fd)), fd_(owned_.get()) {}
    Result<size_t> write_some(std::span<const char> bytes) override;

private:
    UniqueFd owned_;
    int fd_;
};

// Reads until `buffer` is full; "failed to fill whole buffer" when the
// stream ends first.
Status read_exact(ByteReader& reader, std::span<char> buffer);

// Writes all of `bytes`; "failed to write whole buffer" when the sink takes
// nothing.
Status write_all(ByteWriter& writer, std::span<const char> bytes);

}  // namespace quorvel::common

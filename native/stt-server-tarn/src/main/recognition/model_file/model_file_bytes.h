#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quorvel/common/result.h"

namespace quorvel::stt {

// Random access to the bytes of a model file of a fixed size.
class ModelFileBytes {
public:
    virtual ~ModelFileBytes() = default;
    virtual uint64_t size() const = 0;
    // Fills `out` from `offset`; the range lies within size().
    virtual common::Status read_at(uint64_t offset, std::span<uint8_t> out) const = 0;
};

// Bytes held in memory (the tests, the fuzz target).
class MemoryModelFileBytes : public ModelFileBytes {
public:
    explicit MemoryModelFileBytes(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    uint64_t size() const override { return bytes_.size(); }
    common::Status read_at(uint64_t offset, std::span<uint8_t> out) const override;

private:
    std::span<const uint8_t> bytes_;
};

// The first `size` bytes of an open file, read with pread; the descriptor
// is borrowed.
class FdModelFileBytes : public ModelFileBytes {
public:
    FdModelFileBytes(int fd, uint64_t size) : fd_(fd), size_(size) {}
    uint64_t size() const override { return size_; }
    common::Status read_at(uint64_t offset, std::span<uint8_t> out) const override;

private:
    int fd_;
    uint64_t size_;
};

// Reads a model file front to back through a small buffer, so that the
// many four-byte fields of its vocabulary and tensor headers do not each
// cost a system call. Large reads bypass the buffer.
class ModelFileCursor {
public:
    explicit ModelFileCursor(const ModelFileBytes& file);

    uint64_t offset() const { return offset_; }
    uint64_t remaining() const { return file_.size() - offset_; }

    // Copies the next min(out.size(), remaining()) bytes into `out`;
    // returns how many.
    common::Result<size_t> read_some(std::span<uint8_t> out);
    // Moves on by `count` bytes, at most remaining().
    void skip(uint64_t count);

private:
    static constexpr size_t BUFFER_BYTES = 64 * 1024;

    const ModelFileBytes& file_;
    uint64_t offset_ = 0;
    std::vector<uint8_t> buffer_;
    uint64_t buffer_offset_ = 0;  // file offset of buffer_[0]
};

}  // namespace quorvel::stt

/*
 * Serves model bytes from memory or a descriptor, and reads them in sequence through a cursor.
 * Both sources refuse a range that leaves the file before touching any byte. The cursor keeps its
 * own offset and refills its buffer only when a small read is not wholly inside it.
 */
#include "main/recognition/model_file/model_file_bytes.h"

#include <algorithm>
#include <cstring>

#include "quorvel/common/fd_io.h"

namespace quorvel::stt {

common::Status MemoryModelFileBytes::read_at(uint64_t offset, std::span<uint8_t> out) const {
    // The first test keeps the subtraction from wrapping; adding offset and length instead could
    // overflow.
    if (offset > bytes_.size() || out.size() > bytes_.size() - offset) {
        return common::Error("read past the end of the model file");
    }
    std::memcpy(out.data(), bytes_.data() + offset, out.size());
    return common::Ok{};
}

common::Status FdModelFileBytes::read_at(uint64_t offset, std::span<uint8_t> out) const {
    if (offset > size_ || out.size() > size_ - offset) {
        return common::Error("read past the end of the model file");
    }
    return common::pread_exact(fd_, offset, out);
}

ModelFileCursor::ModelFileCursor(const ModelFileBytes& file) : file_(file) {}

common::Result<size_t> ModelFileCursor::read_some(std::span<uint8_t> out) {
    const size_t count = static_cast<size_t>(std::min<uint64_t>(out.size(), remaining()));
    if (count == 0) return size_t{0};
    if (count >= BUFFER_BYTES) {
        QUORVEL_TRY(file_.read_at(offset_, out.first(count)));
        offset_ += count;
        return count;
    }
    const bool buffered =
        offset_ >= buffer_offset_ && offset_ + count <= buffer_offset_ + buffer_.size();
    if (!buffered) {
        buffer_.resize(static_cast<size_t>(std::min<uint64_t>(BUFFER_BYTES, remaining())));
        buffer_offset_ = offset_;
        if (auto filled = file_.read_at(offset_, buffer_); !filled.ok()) {
            // Emptied so that a later read cannot take these bytes for buffered ones; offset_ has
            // not moved.
            buffer_.clear();
            return std::move(filled).error();
        }
    }
    std::memcpy(out.data(), buffer_.data() + (offset_ - buffer_offset_), count);
    offset_ += count;
    return count;
}

// The buffer is kept, so a short skip can still land inside it.
void ModelFileCursor::skip(uint64_t count) { offset_ += std::min(count, remaining()); }

}  // namespace quorvel::stt

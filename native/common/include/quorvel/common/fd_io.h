#pragma once

#include <cstdint>
#include <span>

#include "quorvel/common/result.h"

namespace quorvel::common {

// Writes every byte at the descriptor's position, retrying short and
// interrupted writes. Errors are the operating system's.
Status write_all(int fd, std::span<const uint8_t> bytes);

// Fills `out` from the descriptor at `offset`; reaching the end of the file
// first is the error "unexpected end of file".
Status pread_exact(int fd, uint64_t offset, std::span<uint8_t> out);

}  // namespace quorvel::common

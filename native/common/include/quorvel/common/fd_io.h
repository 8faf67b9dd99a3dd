#pragma once

#include <chrono>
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

// Waits until the descriptor shows one of the poll(2) `events` (or an error
// or hang-up, which the next read or write reports) or `deadline` passes:
// true when it is ready, false once the deadline has passed. The time left
// is recomputed on every pass, so interrupted waits never stretch it.
Result<bool> wait_for_descriptor(int fd, short events,
                                 std::chrono::steady_clock::time_point deadline);

}  // namespace quorvel::common

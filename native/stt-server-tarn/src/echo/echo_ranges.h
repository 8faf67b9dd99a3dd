#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace quorvel::stt {

// Chunk of the reference activity test (100 ms); RMS at or above
// ECHO_ACTIVITY_MIN_RMS is active.
inline constexpr size_t ECHO_ACTIVITY_CHUNK_SAMPLES = 1600;
inline constexpr float ECHO_ACTIVITY_MIN_RMS = 0.001f;
// Chunks added before and after every active chunk.
inline constexpr size_t ECHO_RANGE_WIDENING_CHUNKS = 10;

// [start, end) into the microphone signal.
struct EchoRange {
    size_t start = 0;
    size_t end = 0;
    friend bool operator==(const EchoRange&, const EchoRange&) = default;
};

// One flag per chunk of `chunk` samples (the last one may be shorter).
std::vector<bool> reference_activity_flags(std::span<const float> signal, size_t chunk);

// Active chunks widened by ECHO_RANGE_WIDENING_CHUNKS on each side, clamped to
// [0, mic_length); overlapping or touching ranges are joined. Ascending.
std::vector<EchoRange> find_active_echo_ranges(const std::vector<bool>& flags, size_t mic_length);

}  // namespace quorvel::stt

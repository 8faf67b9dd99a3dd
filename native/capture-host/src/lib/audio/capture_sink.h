#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "lib/audio/capture_queue.h"
#include "lib/audio/track_writer.h"

namespace quorvel::host {

// The counters of one source, shared between its capture callback and the
// recorder that reads them at stop (and audioLevel, which swaps the peak).
struct CaptureCounters {
    std::atomic<uint64_t> bufferCount{0};  // non-empty blocks delivered
    std::atomic<uint64_t> sampleCount{0};  // mono samples in them
    std::atomic<uint32_t> peak{0};         // 0..32768 since last read
    // Live copies a full queue refused: the live transcript then misses
    // audio that the track holds, so the stop transcribes the track instead.
    std::atomic<uint64_t> dropped_live_copies{0};
};

// What the sink of one source is given on every call.
struct CaptureState {
    std::shared_ptr<TrackWriter> writer;
    std::shared_ptr<CaptureCounters> counters = std::make_shared<CaptureCounters>();
    std::optional<CaptureSender> liveSender;
};

// Counts the block, raises the peak, offers a copy to the live queue without
// waiting and appends the block to the track. Drops silently what it cannot
// deliver; takes no lock but the writer's and never waits on the consumer.
// `writer`, `liveSender` and `dropped_live_copies` (counts the copies a full
// queue refused) may be null.
void deliver_capture_block(PcmBlock block, TrackWriter* writer, std::atomic<uint64_t>& bufferCount,
                           std::atomic<uint64_t>& sampleCount, std::atomic<uint32_t>& peak,
                           CaptureSender* liveSender,
                           std::atomic<uint64_t>* dropped_live_copies = nullptr);

// Interleaved buffers of `channels` (at least 1) channels, `count` values in
// all, to one mono sample per whole frame, then into deliver_capture_block.
void downmix_f32_to_mono_i16(const float* samples, size_t count, size_t channels,
                             CaptureState& state);
void downmix_i16_to_mono_i16(const int16_t* samples, size_t count, size_t channels,
                             CaptureState& state);
void downmix_u16_to_mono_i16(const uint16_t* samples, size_t count, size_t channels,
                             CaptureState& state);

// The per-buffer conversions alone, for callers and tests that need the
// block without delivering it.
PcmBlock downmix_f32_block(const float* samples, size_t count, size_t channels);
PcmBlock downmix_i16_block(const int16_t* samples, size_t count, size_t channels);
PcmBlock downmix_u16_block(const uint16_t* samples, size_t count, size_t channels);

}  // namespace quorvel::host

/*
 * Turns interleaved buffers of float, signed or unsigned 16-bit samples into mono 16-bit blocks
 * and hands each block on. The three entry points that take a CaptureState differ only in how they
 * average a frame; all then go through one delivery routine. That routine updates the atomic
 * counters, offers a copy to the live queue without waiting, and last appends the block to the
 * track under the writer's lock. The live queue and the track are each optional, and losing a
 * block on one does not keep it from the other.
 */
#include "lib/audio/capture_sink.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "lib/audio/host_stderr_prefix.h"
#include "lib/audio/stderr_line_writer.h"

namespace quorvel::host {

namespace {

int16_t clamp_to_i16(int32_t value) {
    return static_cast<int16_t>(std::clamp<int32_t>(value, -32768, 32767));
}

int16_t f32_frame_to_i16(const float* frame, size_t channels) {
    // Negative zero is the neutral start for float addition: a frame of -0.0 samples keeps its
    // sign, which a start of 0.0 would lose. The integer result is 0 either way.
    float sum = -0.0f;
    for (size_t c = 0; c < channels; ++c) sum += frame[c];
    const float mean = sum / static_cast<float>(channels);
    const float v = mean * 32767.0f;
    // Must precede the cast: NaN fails both range comparisons and would reach a conversion that is
    // undefined for it.
    if (std::isnan(v)) return 0;
    if (v < -32768.0f) return -32768;
    if (v > 32767.0f) return 32767;
    return static_cast<int16_t>(v);  // truncates toward zero
}

template <typename Sample, typename Frame>
PcmBlock downmix(const Sample* samples, size_t count, size_t channels, Frame&& frame_to_i16) {
    // The count is of samples over all channels, and channels must be at least 1. A trailing
    // partial frame is dropped: 7 samples in 2 channels give 3 frames.
    const size_t frames = count / channels;
    PcmBlock block(frames);
    for (size_t f = 0; f < frames; ++f) block[f] = frame_to_i16(samples + f * channels, channels);
    return block;
}

void atomic_raise(std::atomic<uint32_t>& peak, uint32_t value) {
    uint32_t current = peak.load(std::memory_order_relaxed);
    // A failed exchange reloads current, so the loop ends as soon as another thread has stored a
    // value at least as large. The peak therefore never goes down here.
    while (current < value &&
           !peak.compare_exchange_weak(current, value, std::memory_order_relaxed)) {
    }
}

void deliver(PcmBlock block, CaptureState& state) {
    CaptureCounters& counters = *state.counters;
    deliver_capture_block(std::move(block), state.writer.get(), counters.bufferCount,
                          counters.sampleCount, counters.peak,
                          state.liveSender ? &*state.liveSender : nullptr,
                          &counters.dropped_live_copies);
}

}  // namespace

PcmBlock downmix_f32_block(const float* samples, size_t count, size_t channels) {
    return downmix(samples, count, channels, f32_frame_to_i16);
}

PcmBlock downmix_i16_block(const int16_t* samples, size_t count, size_t channels) {
    return downmix(samples, count, channels, [](const int16_t* frame, size_t n) {
        int32_t sum = 0;
        for (size_t c = 0; c < n; ++c) sum += frame[c];
        // The cast keeps the division signed; dividing by a size_t would turn a negative sum into
        // a huge positive number. It truncates toward zero, so -3 and 0 average to -1.
        return clamp_to_i16(sum / static_cast<int32_t>(n));
    });
}

PcmBlock downmix_u16_block(const uint16_t* samples, size_t count, size_t channels) {
    return downmix(samples, count, channels, [](const uint16_t* frame, size_t n) {
        int32_t sum = 0;
        // Moves the unsigned midpoint to silence: 32768 becomes 0, 0 becomes -32768 and 65535
        // becomes 32767.
        for (size_t c = 0; c < n; ++c) sum += static_cast<int32_t>(frame[c]) - 32768;
        return clamp_to_i16(sum / static_cast<int32_t>(n));
    });
}

void downmix_f32_to_mono_i16(const float* samples, size_t count, size_t channels,
                             CaptureState& state) {
    deliver(downmix_f32_block(samples, count, channels), state);
}

void downmix_i16_to_mono_i16(const int16_t* samples, size_t count, size_t channels,
                             CaptureState& state) {
    deliver(downmix_i16_block(samples, count, channels), state);
}

void downmix_u16_to_mono_i16(const uint16_t* samples, size_t count, size_t channels,
                             CaptureState& state) {
    deliver(downmix_u16_block(samples, count, channels), state);
}

void deliver_capture_block(PcmBlock block, TrackWriter* writer, std::atomic<uint64_t>& bufferCount,
                           std::atomic<uint64_t>& sampleCount, std::atomic<uint32_t>& peak,
                           CaptureSender* liveSender, std::atomic<uint64_t>* dropped_live_copies) {
    if (block.empty()) return;
    // Counted before either delivery, so these totals also include blocks that the queue or the
    // track then loses.
    bufferCount.fetch_add(1);
    sampleCount.fetch_add(block.size());

    uint32_t largest = 0;
    for (int16_t s : block) {
        // Widened before taking the magnitude, because that of -32768 is 32768, which does not fit
        // in 16 bits.
        largest = std::max<uint32_t>(largest, static_cast<uint32_t>(std::abs(int32_t{s})));
    }
    atomic_raise(peak, largest);

    // Offered before the track is touched, so waiting for its lock or a slow write does not delay
    // the live copy.
    if (liveSender) {
        PcmBlock copy = block;
        // Full or closed: the copy is dropped. A closed queue means the
        // transcriber has ended, which the stop learns from its result.
        if (liveSender->try_send(copy) == common::TrySendStatus::Full && dropped_live_copies)
            dropped_live_copies->fetch_add(1, std::memory_order_relaxed);
    }

    if (writer) {
        std::optional<std::string> first_failure;
        {
            TrackWriterLock lock = writer->lock();
            // With a poisoned lock the block is left out of the track without a message; the
            // counters and the live copy are already done.
            if (!lock.poisoned()) {
                // A failed write loses this block from the track, which
                // counts it; the stop reports the loss. Only the first
                // failure is told, so a full disk does not flood the log
                // from this thread.
                const bool failed_before = writer->failed_samples() > 0;
                common::Status appended = writer->append_samples(block);
                if (!appended.ok() && !failed_before) {
                    first_failure = "could not write to track " + writer->path() + ": " +
                                    appended.error().chain_text() +
                                    "; audio that cannot be written is counted as lost";
                }
            }
        }
        // Told once the track's lock is let go: a slow standard error must
        // not hold up the stop, which takes that lock too.
        if (first_failure) StderrLineWriter().write_line(HOST_STDERR_PREFIX, *first_failure);
    }
}

}  // namespace quorvel::host

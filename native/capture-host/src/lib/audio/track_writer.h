#pragma once

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "quorvel/common/result.h"
#include "quorvel/common/unique_fd.h"

namespace quorvel::host {

class TrackWriter;

// Exclusive access to a TrackWriter. A holder that leaves by an exception
// poisons the writer: nothing writes to it again.
class TrackWriterLock {
public:
    explicit TrackWriterLock(TrackWriter& writer);
    ~TrackWriterLock();
    TrackWriterLock(const TrackWriterLock&) = delete;
    TrackWriterLock& operator=(const TrackWriterLock&) = delete;

    bool poisoned() const;
    TrackWriter& writer() { return writer_; }

private:
    TrackWriter& writer_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
};

// One open 16-bit mono track of a running recorder, shared (by
// std::shared_ptr) between the capture callback and the recorder. Every
// access goes through TrackWriterLock; the file closes with the last owner.
class TrackWriter {
public:
    TrackWriter(std::string path, double sampleRate, common::UniqueFd file);
    TrackWriter(const TrackWriter&) = delete;
    TrackWriter& operator=(const TrackWriter&) = delete;

    TrackWriterLock lock() { return TrackWriterLock(*this); }

    // The fields below are guarded by the lock.
    const std::string& path() const { return path_; }
    double sampleRate() const { return sampleRate_; }
    uint32_t dataBytes() const { return dataBytes_; }
    int fd() const { return file_.get(); }

    // Appends the samples as little-endian bytes with one complete write and
    // advances dataBytes, saturating at 2^32-1 (the header's "to the end of
    // the file"). On a failed write the file is
    // cut back to where it ended before, so it never holds part of a block,
    // and the block counts as failed; the next block that is written lands
    // after a hole of the failed blocks' length, which reads as silence, so
    // the track keeps its time. Call only under the lock, on an unpoisoned
    // writer.
    common::Status append_samples(std::span<const int16_t> samples);

    // Samples whose write failed, and those of them not yet covered by the
    // silence before a later good block: the track holds that many fewer
    // samples than were appended. Call only under the lock.
    uint64_t failed_samples() const { return failed_samples_; }
    uint64_t unwritten_samples() const { return unwritten_bytes_ / 2; }

    // Rewrites the header with the current dataBytes and returns the file
    // position to the end of the samples. Call only under the lock.
    common::Status rewrite_header();

private:
    friend class TrackWriterLock;

    std::mutex mutex_;
    bool poisoned_ = false;
    std::string path_;
    double sampleRate_;
    uint32_t dataBytes_ = 0;
    // Sample bytes actually in the file; passes dataBytes once it saturates.
    uint64_t file_data_bytes_ = 0;
    // Bytes of failed blocks since the last good one, and every failed
    // block's samples.
    uint64_t unwritten_bytes_ = 0;
    uint64_t failed_samples_ = 0;
    common::UniqueFd file_;
    // Reused for every block, so a steady recording stops allocating.
    std::vector<uint8_t> bytes_;
};

// Creates or truncates the track (write-only, 0666 before the umask; a
// link in its place is replaced, not followed) and writes a header stating
// 0 data bytes; the file position is then 44.
common::Result<std::shared_ptr<TrackWriter>> create_track(const std::string& path,
                                                          double sampleRate);

// What a track lost to failed writes, read under its lock.
struct TrackWriteLoss {
    uint64_t failedSamples = 0;
    uint64_t unwrittenSamples = 0;

    // Of `delivered` samples, those the track holds.
    uint64_t held_of(uint64_t delivered) const {
        return delivered - std::min(delivered, unwrittenSamples);
    }
};
TrackWriteLoss track_write_loss(TrackWriter& writer);

// Rewrites the header with the final length and flushes the file (and the
// directory holding it) to stable storage. A poisoned writer fails with
// `poisonText`. The writer stays usable; a second call writes the same
// header again.
common::Status finish_track(TrackWriter& writer, const std::string& poisonText);

}  // namespace quorvel::host

/*
 * Appends sample blocks to a track file and keeps its header in step, with access serialized by a
 * lock that also records a holder's exit by exception. The header starts at 0 data bytes; appends
 * only advance counters, and the file states its real length once finish_track rewrites the
 * header. Each block's offset is computed from those counters, so a failed block can be skipped in
 * place. Appending does not check for poisoning; a holder has to ask the lock first.
 */
#include "lib/audio/track_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "lib/audio/wav_track.h"
#include "quorvel/common/file_io.h"
#include "quorvel/common/file_write.h"
#include "quorvel/common/pcm16.h"
#include "quorvel/common/wav_header.h"

namespace quorvel::host {

using common::Error;
using common::Ok;
using common::Result;
using common::Status;

TrackWriterLock::TrackWriterLock(TrackWriter& writer)
    : writer_(writer), lock_(writer.mutex_), exceptions_at_entry_(std::uncaught_exceptions()) {}

TrackWriterLock::~TrackWriterLock() {
    // Comparing with the count at entry, not with zero, keeps a lock taken during another
    // exception's unwinding from poisoning the writer by itself. The mutex is still held here,
    // because members are destroyed after this body.
    if (std::uncaught_exceptions() > exceptions_at_entry_) writer_.poisoned_ = true;
}

bool TrackWriterLock::poisoned() const { return writer_.poisoned_; }

TrackWriter::TrackWriter(std::string path, double sampleRate, common::UniqueFd file)
    : path_(std::move(path)), sampleRate_(sampleRate), file_(std::move(file)) {}

Status TrackWriter::append_samples(std::span<const int16_t> samples) {
    bytes_.clear();
    common::append_pcm16_le(bytes_, samples);
    // After failed blocks, the file's end stays a hole of their length.
    const uint64_t start = WAV_HEADER_BYTES + file_data_bytes_ + unwritten_bytes_;
    size_t written = 0;
    while (written < bytes_.size()) {
        const ssize_t n = ::pwrite(file_.get(), bytes_.data() + written, bytes_.size() - written,
                                   static_cast<off_t>(start + written));
        if (n < 0) {
            if (errno == EINTR) continue;
            const Error error = Error::from_errno(errno);
            if (written > 0) {
                // Best effort: when even this fails the header still states
                // only whole blocks, and a reader ignores the tail.
                (void)::ftruncate(file_.get(),
                                  static_cast<off_t>(WAV_HEADER_BYTES + file_data_bytes_));
            }
            unwritten_bytes_ += bytes_.size();
            failed_samples_ += samples.size();
            return error;
        }
        written += static_cast<size_t>(n);
    }
    // The hole counts as data from here on: after 900 failed bytes, a block of 6 advances the
    // length by 906.
    const uint64_t advanced_by = unwritten_bytes_ + written;
    unwritten_bytes_ = 0;
    file_data_bytes_ += advanced_by;
    // Past 32 bits the header states "to the end of the file".
    dataBytes_ = common::wav_data_size_field(static_cast<uint64_t>(dataBytes_) + advanced_by);
    return Ok{};
}

Status TrackWriter::rewrite_header() {
    if (::lseek(file_.get(), 0, SEEK_SET) < 0) return Error::from_errno(errno);
    const Status written = write_wav_header(file_.get(), dataBytes_, sampleRate_);
    // Later appends must land after the samples, not over them.
    const auto end = static_cast<off_t>(WAV_HEADER_BYTES + file_data_bytes_);
    // The seek is made even when the header write failed, and that earlier error is the one
    // returned.
    if (::lseek(file_.get(), end, SEEK_SET) < 0 && written.ok()) return Error::from_errno(errno);
    return written;
}

Result<std::shared_ptr<TrackWriter>> create_track(const std::string& path, double sampleRate) {
    QUORVEL_ASSIGN_OR_RETURN(common::UniqueFd file, common::create_or_truncate_file(path));
    QUORVEL_TRY(write_wav_header(file.get(), 0, sampleRate));
    return std::make_shared<TrackWriter>(path, sampleRate, std::move(file));
}

TrackWriteLoss track_write_loss(TrackWriter& writer) {
    TrackWriterLock lock = writer.lock();
    return TrackWriteLoss{writer.failed_samples(), writer.unwritten_samples()};
}

Status finish_track(TrackWriter& writer, const std::string& poisonText) {
    TrackWriterLock lock = writer.lock();
    if (lock.poisoned()) return Error(poisonText);
    QUORVEL_TRY(writer.rewrite_header());
    // The header goes in before the flush so that the stored file states its final length; the
    // directory flush then covers the file's name.
    QUORVEL_TRY(common::full_fsync(writer.fd()));
    return common::fsync_parent_directory(writer.path());
}

}  // namespace quorvel::host

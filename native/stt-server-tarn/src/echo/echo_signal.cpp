/*
 * Streams samples through layers that share one reading contract, in which a count of 0 for a
 * non-empty request means the end. One source reads from memory, another shifts a wrapped signal
 * in time, and a window keeps a sliding part of a signal in a buffer. The shifting source and the
 * window hold references and advance the wrapped signal's own position, so that signal must
 * outlive them and must not be read by others in between.
 */
#include "echo/echo_signal.h"

#include <algorithm>

namespace quorvel::stt {

namespace {

// A signal that ends early is not an error here, so a negative shift past the whole signal simply
// leaves nothing but zeros to read.
common::Status skip_samples(EchoSignal& signal, size_t count) {
    std::vector<float> scratch(std::min(count, ECHO_READ_BLOCK_SAMPLES));
    while (count > 0) {
        const size_t piece = std::min(count, scratch.size());
        QUORVEL_ASSIGN_OR_RETURN(const size_t got,
                                 signal.read(std::span<float>(scratch).first(piece)));
        if (got == 0) break;
        count -= got;
    }
    return common::Ok{};
}

}  // namespace

common::Result<size_t> SpanEchoSignal::read(std::span<float> out) {
    const size_t count = std::min(out.size(), samples_.size() - next_);
    std::copy_n(samples_.begin() + static_cast<ptrdiff_t>(next_), count, out.begin());
    next_ += count;
    return count;
}

common::Result<size_t> ShiftedEchoSignal::read(std::span<float> out) {
    // The skip waits for the first read because it can fail, which a constructor could not report
    // as a Status; after a rewind it is done again.
    if (!skipped_) {
        if (shift_ < 0) QUORVEL_TRY(skip_samples(signal_, static_cast<size_t>(-shift_)));
        skipped_ = true;
    }
    const size_t count = std::min(out.size(), length_ - next_);
    size_t done = 0;
    // Zeros before the signal starts.
    const auto lead = static_cast<size_t>(std::max<int64_t>(shift_, 0));
    // With a shift of 320 and reads of 333, the first read gives 320 zeros and then 13 samples of
    // the signal.
    if (next_ < lead) {
        done = std::min(count, lead - next_);
        std::fill_n(out.begin(), done, 0.0f);
    }
    // Then the signal, then zeros once it has ended.
    while (done < count) {
        QUORVEL_ASSIGN_OR_RETURN(const size_t got, signal_.read(out.subspan(done, count - done)));
        if (got == 0) break;
        done += got;
    }
    std::fill(out.begin() + static_cast<ptrdiff_t>(done),
              out.begin() + static_cast<ptrdiff_t>(count), 0.0f);
    next_ += count;
    return count;
}

common::Status ShiftedEchoSignal::rewind() {
    next_ = 0;
    skipped_ = false;
    return signal_.rewind();
}

common::Status EchoSignalWindow::read_block() {
    const size_t old_size = buffer_.size();
    buffer_.resize(old_size + block_samples_);
    auto got = signal_.read(std::span<float>(buffer_).subspan(old_size));
    if (!got.ok()) {
        // Takes back the space added for the read, so that its zeros are not counted as samples
        // held.
        buffer_.resize(old_size);
        return std::move(got).error();
    }
    buffer_.resize(old_size + *got);
    // The caller asks only for samples within the stated length; without this error its loop would
    // never end on a signal that falls short.
    if (*got == 0) return common::Error("unexpected end of the signal");
    return common::Ok{};
}

// The span points into buffer_, so it holds only until the next view or drop_before, either of
// which may move or clear the samples.
common::Result<std::span<const float>> EchoSignalWindow::view(size_t begin, size_t end) {
    end = std::min(end, signal_.length());
    begin = std::min(begin, end);
    while (base_ + (buffer_.size() - front_) < end) QUORVEL_TRY(read_block());
    return std::span<const float>(buffer_).subspan(front_ + (begin - base_), end - begin);
}

common::Status EchoSignalWindow::drop_before(size_t position) {
    position = std::min(position, signal_.length());
    if (position <= base_) return common::Ok{};
    const size_t held_end = base_ + (buffer_.size() - front_);
    if (position >= held_end) {
        // Samples between the held end and `position` are read past without being stored, so a
        // long jump does not grow the buffer.
        QUORVEL_TRY(skip_samples(signal_, position - held_end));
        buffer_.clear();
        front_ = 0;
    } else {
        front_ += position - base_;
        // Moved down once the dropped part outgrows the kept one.
        if (front_ > buffer_.size() - front_) {
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(front_));
            front_ = 0;
        }
    }
    // Moved only after the skip has succeeded, together with front_, so that buffer_[front_]
    // remains sample base_.
    base_ = position;
    return common::Ok{};
}

}  // namespace quorvel::stt

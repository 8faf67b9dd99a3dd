/*
 * Removes the echo of a reference recording from a microphone recording and writes the result as a
 * WAV file. It first estimates the delay between the two, then shifts the reference by it, finds
 * the stretches where the reference is active, and cleans only those; elsewhere the microphone
 * signal passes through. Each pass reads the signals block by block from their start, so they have
 * to be rewound in between.
 */
#include "echo/cancel_echo.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "echo/echo_delay.h"
#include "echo/echo_model.h"
#include "echo/echo_output.h"
#include "echo/echo_ranges.h"
#include "echo/echo_suppressor.h"
#include "echo/echo_wav_input.h"
#include "main/audio/sample_rate.h"
#include "quorvel/common/fd_io.h"

namespace quorvel::stt {

namespace {

// Treats a short read as an error, so callers can rely on the whole span being filled.
common::Status read_exactly(EchoSignal& signal, std::span<float> out) {
    QUORVEL_ASSIGN_OR_RETURN(const size_t got, signal.read(out));
    if (got != out.size()) return common::Error("unexpected end of the signal");
    return common::Ok{};
}

// The activity flags of the whole signal, read in whole chunks so that
// every chunk but the last is tested whole.
common::Result<std::vector<bool>> activity_flags(EchoSignal& signal, size_t block_samples) {
    // Rounds the block down to whole activity chunks, but to one chunk at least. A block of two
    // and a half chunks gives pieces of two, so a partial chunk can occur only at the end of the
    // signal.
    const size_t piece = std::max<size_t>(block_samples / ECHO_ACTIVITY_CHUNK_SAMPLES, 1) *
                         ECHO_ACTIVITY_CHUNK_SAMPLES;
    std::vector<float> samples(piece);
    std::vector<bool> flags;
    for (size_t at = 0; at < signal.length(); at += piece) {
        const auto part = std::span<float>(samples).first(std::min(piece, signal.length() - at));
        QUORVEL_TRY(read_exactly(signal, part));
        const std::vector<bool> part_flags =
            reference_activity_flags(part, ECHO_ACTIVITY_CHUNK_SAMPLES);
        flags.insert(flags.end(), part_flags.begin(), part_flags.end());
    }
    return flags;
}

// Writes the output file's samples: the microphone signal with each range's
// cleaned stretch blended in. Output samples wait in `pending_` until no
// cleaned sample can still change them, at most one block and the
// suppressor's delay.
class CleanedRecordingWriter {
public:
    // Keeps references to the models, which must outlive the writer, and does not close fd.
    // block_samples must be at least 1, or write() would never advance.
    CleanedRecordingWriter(int fd, Ort::Session& mask_model, Ort::Session& time_model,
                           size_t block_samples)
        : fd_(fd),
          mask_model_(mask_model),
          time_model_(time_model),
          block_samples_(block_samples) {}

    // Both signals must stand at their start and hold the same number of samples. The ranges must
    // be in order, not overlap and end within the recording: the loop looks at one range at a time
    // and never goes back.
    common::Status write(EchoSignal& mic, EchoSignal& aligned, std::span<const EchoRange> ranges) {
        const size_t length = mic.length();
        QUORVEL_TRY(common::write_all(fd_, echo_wav_header(length)));
        std::vector<float> mic_block(block_samples_);
        std::vector<float> ref_block(block_samples_);
        size_t next_range = 0;
        for (size_t pos = 0; pos < length;) {
            const size_t n = std::min(block_samples_, length - pos);
            const auto mic_part = std::span<const float>(mic_block).first(n);
            const auto ref_part = std::span<const float>(ref_block).first(n);
            QUORVEL_TRY(read_exactly(mic, std::span<float>(mic_block).first(n)));
            QUORVEL_TRY(read_exactly(aligned, std::span<float>(ref_block).first(n)));
            pending_.insert(pending_.end(), mic_part.begin(), mic_part.end());

            // The ranges, or the parts of them, inside [pos, pos + n).
            while (next_range < ranges.size() && ranges[next_range].start < pos + n) {
                const EchoRange& range = ranges[next_range];
                // Cuts the range to this block. With blocks of 100, a range from 150 to 320 is fed
                // as 150 to 200, 200 to 300 and 300 to 320, and the last piece finishes it.
                const size_t from = std::max(pos, range.start);
                const size_t to = std::min(pos + n, range.end);
                // Each range gets a fresh suppressor, which lives on across blocks until the range
                // ends, so nothing carries over from one range to the next.
                if (!suppressor_) {
                    QUORVEL_ASSIGN_OR_RETURN(suppressor_,
                                             EchoRangeSuppressor::create(mask_model_, time_model_));
                    range_emitted_ = 0;
                }
                cleaned_.clear();
                QUORVEL_TRY(suppressor_->push(mic_part.subspan(from - pos, to - from),
                                              ref_part.subspan(from - pos, to - from), cleaned_));
                const bool range_done = to == range.end;
                // The suppressor returns samples late; finishing it brings out those still held
                // back, so that the tail of the range is blended before its suppressor is dropped.
                if (range_done) QUORVEL_TRY(suppressor_->finish(cleaned_));
                blend(range);
                // The range goes on in the next block, so the suppressor and next_range stay as
                // they are.
                if (!range_done) break;
                suppressor_.reset();
                ++next_range;
            }
            pos += n;

            // Final: everything before the first sample of an open range
            // that has no cleaned value yet.
            const size_t final_end = suppressor_ ? ranges[next_range].start + range_emitted_ : pos;
            QUORVEL_TRY(flush(final_end));
        }
        return common::Ok{};
    }

private:
    // Mixes the new cleaned samples into the microphone samples still waiting in pending_.
    // range_emitted_ counts across blocks, so the weight follows the position in the whole range,
    // not in the block.
    void blend(const EchoRange& range) {
        const size_t range_length = range.end - range.start;
        for (float cleaned : cleaned_) {
            const size_t i = range_emitted_++;
            // The index cannot fall below zero, because flush() stops at the first sample without
            // a cleaned value. With start 150, i 30 and pending_start_ 180 it is 0.
            float& sample = pending_[range.start + i - pending_start_];
            sample = blend_echo_sample(sample, cleaned, echo_crossfade_weight(i, range_length));
        }
    }

    // Writes the samples before end, two bytes each, and drops them from pending_. end is a
    // position in the recording and must not lie before pending_start_; if equal, no samples are
    // written.
    common::Status flush(size_t end) {
        const size_t count = end - pending_start_;
        bytes_.resize(count * 2);
        encode_echo_samples(std::span<const float>(pending_).first(count), bytes_.data());
        QUORVEL_TRY(common::write_all(fd_, bytes_));
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(count));
        pending_start_ = end;
        return common::Ok{};
    }

    int fd_;
    Ort::Session& mask_model_;
    Ort::Session& time_model_;
    size_t block_samples_;
    std::vector<float> pending_;  // output samples from pending_start_ on
    size_t pending_start_ = 0;
    std::unique_ptr<EchoRangeSuppressor> suppressor_;  // of the open range
    size_t range_emitted_ = 0;                         // its cleaned samples so far
    std::vector<float> cleaned_;
    std::vector<uint8_t> bytes_;
};

}  // namespace

// Any failing step returns its error. The models are loaded and the output length checked before
// the output is opened, so a failure there leaves output_path untouched.
common::Result<EchoReport> cancel_echo(const std::string& microphone_path,
                                       const std::string& reference_path,
                                       const std::string& output_path, size_t block_samples) {
    // A block of zero samples would keep the read loops from moving on.
    block_samples = std::max<size_t>(block_samples, 1);
    QUORVEL_ASSIGN_OR_RETURN(const std::unique_ptr<EchoSignal> mic,
                             open_wav_for_echo(microphone_path));
    QUORVEL_ASSIGN_OR_RETURN(const std::unique_ptr<EchoSignal> ref,
                             open_wav_for_echo(reference_path));

    QUORVEL_ASSIGN_OR_RETURN(const std::vector<LagCandidate> candidates,
                             find_lag_candidates(*mic, *ref, block_samples));
    const DelayEstimate delay = summarize_lag_candidates(candidates);
    // Without a usable delay nothing is written to output_path; the caller learns this from the
    // default report.
    if (!delay.applied) return EchoReport{};

    // The reference aligned to the microphone, read again for each pass.
    QUORVEL_TRY(ref->rewind());
    // The shift is smaller than the measured lag by ECHO_REFERENCE_LEAD_SAMPLES. The aligned
    // signal is given the microphone's length, so the writer can read equal blocks from both.
    ShiftedEchoSignal aligned(*ref, delay.medianLag - ECHO_REFERENCE_LEAD_SAMPLES, mic->length());
    QUORVEL_ASSIGN_OR_RETURN(const std::vector<bool> flags, activity_flags(aligned, block_samples));
    // With no active range the writer simply copies the microphone signal, and the report still
    // says applied, with 0 processed seconds.
    const std::vector<EchoRange> ranges = find_active_echo_ranges(flags, mic->length());

    auto mask_model = load_echo_model(embedded_echo_mask_model());
    if (!mask_model.ok())
        return std::move(mask_model).error().context("failed to load echo model 1");
    auto time_model = load_echo_model(embedded_echo_time_model());
    if (!time_model.ok())
        return std::move(time_model).error().context("failed to load echo model 2");

    QUORVEL_TRY(check_echo_output_length(mic->length()));
    // The delay search has read the microphone signal and the activity pass the aligned one; both
    // must start over for the writer.
    QUORVEL_TRY(mic->rewind());
    QUORVEL_TRY(aligned.rewind());
    QUORVEL_TRY(write_echo_output_with(output_path, [&](int fd) {
        CleanedRecordingWriter writer(fd, *mask_model, *time_model, block_samples);
        return writer.write(*mic, aligned, ranges);
    }));

    size_t processed = 0;
    for (const EchoRange& range : ranges) processed += range.end - range.start;
    EchoReport report;
    report.applied = true;
    // Reports the measured lag itself, without the lead taken off above. At a rate of 16000, a lag
    // of 800 samples would give 50 ms.
    report.lagMilliseconds = static_cast<double>(delay.medianLag) * 1000.0 / STT_SAMPLE_RATE;
    report.matchingWindows = delay.matchingWindows;
    report.peakCorrelation = delay.bestPeak;
    report.processedSeconds = static_cast<double>(processed) / STT_SAMPLE_RATE;
    return report;
}

}  // namespace quorvel::stt

/*
 * Cuts a 16 kHz buffer into sample ranges of speech in two stages. The first walks the buffer in
 * 512-sample windows, turns the detector's probabilities into one open piece at a time, and emits
 * each closed piece in seconds with padding on both sides. The second converts those seconds back
 * to clamped sample ranges and joins short pieces to near neighbours. The detector carries state
 * from window to window, so windows must be scored in order and the detector reset before a new
 * buffer; find_speech_pieces does that reset and runs both stages.
 */
#include "main/voice_activity/speech_segmentation.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "main/audio/sample_rate.h"
#include "main/voice_activity/silero_vad.h"

namespace quorvel::stt {

namespace {

uint64_t saturating_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// A 64-bit float as an unsigned count: NaN and negatives give 0, values
// beyond the range give the largest count.
uint64_t to_unsigned_saturating(double value) {
    // Written as a negation so that NaN, which fails every comparison, also lands here.
    if (!(value > 0.0)) return 0;
    // The literal is 2^64, the first double too large for the cast, which would be undefined
    // behaviour from there on.
    if (value >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(value);
}

// Samples a piece may reach before it is closed; meaningful only when the
// duration is positive.
uint64_t max_piece_samples(double chunk_duration_seconds) {
    return to_unsigned_saturating(std::round(chunk_duration_seconds * STT_SAMPLE_RATE));
}

double non_negative_seconds(double seconds) { return seconds > 0.0 ? seconds : 0.0; }

}  // namespace

common::Result<std::vector<FirstStagePiece>> segment_speech_offline(
    SpeechProbabilitySource& detector, std::span<const float> samples,
    double chunk_duration_seconds) {
    const uint64_t n = samples.size();
    const bool length_limited = chunk_duration_seconds > 0.0;
    const uint64_t max_samples = max_piece_samples(chunk_duration_seconds);

    std::vector<FirstStagePiece> pieces;
    std::array<float, VAD_WINDOW_SAMPLES> window{};
    // `start` and `last_speech_end` have meaning only while a piece is open.
    bool in_speech = false;
    uint64_t start = 0;
    uint64_t last_speech_end = 0;

    for (uint64_t w = 0; w < n; w += VAD_WINDOW_SAMPLES) {
        const uint64_t available = std::min<uint64_t>(VAD_WINDOW_SAMPLES, n - w);
        window.fill(0.0f);
        std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(w), available, window.begin());

        auto probability = detector.score_window(window);
        if (!probability.ok()) {
            return std::move(probability)
                .error()
                .context("failed to detect speech segments with Silero ONNX VAD");
        }

        // Clipped to the buffer, so the zero padding of the last window never counts towards a
        // piece's length.
        const uint64_t window_end = std::min<uint64_t>(w + VAD_WINDOW_SAMPLES, n);
        const bool last_window = w + VAD_WINDOW_SAMPLES >= n;
        const bool speech = *probability >= SPEECH_PROBABILITY_THRESHOLD;

        if (speech) {
            if (!in_speech) start = w;
            last_speech_end = window_end;
        } else if (!in_speech) {
            continue;
        }

        const uint64_t silence = saturating_sub(window_end, last_speech_end);
        const uint64_t length = saturating_sub(window_end, start);
        const bool max_hit = length_limited && max_samples <= length;
        // The last window closes an open piece whatever its silence, because nothing after the
        // loop would emit it.
        if (!last_window && silence < SEGMENT_END_SILENCE_SAMPLES && !max_hit) {
            in_speech = true;
            continue;
        }

        const uint64_t piece_start = saturating_sub(start, SEGMENT_PADDING_SAMPLES);
        const uint64_t piece_end = std::min(last_speech_end + SEGMENT_PADDING_SAMPLES, n);
        // The length tested includes padding: one speech window well inside the buffer gives 512 +
        // 6400 = 6912 samples and passes, while one at sample 0 gives 3712, under the 4000 needed.
        if (piece_end > piece_start &&
            static_cast<double>(piece_end - piece_start) / STT_SAMPLE_RATE >=
                MIN_SPEECH_PIECE_SECONDS) {
            pieces.push_back({static_cast<double>(piece_start) / STT_SAMPLE_RATE,
                              static_cast<double>(piece_end) / STT_SAMPLE_RATE});
        }

        // A silent window that reaches the limit opens nothing; the next piece then waits for new
        // speech.
        if (speech && max_hit && !last_window) {
            // The window that reached the limit also opens the next piece.
            in_speech = true;
            start = w;
            last_speech_end = window_end;
        } else {
            in_speech = false;
            last_speech_end = 0;
        }
    }
    return pieces;
}

std::vector<SpeechPiece> merge_speech_pieces(std::span<const FirstStagePiece> pieces,
                                             uint64_t sample_count) {
    std::vector<SpeechPiece> merged;
    // At most one short piece waits for a neighbour to merge with.
    bool has_pending = false;
    SpeechPiece pending;
    const auto gap_seconds = [](uint64_t from, uint64_t to) {
        return static_cast<double>(saturating_sub(to, from)) / STT_SAMPLE_RATE;
    };

    for (const FirstStagePiece& piece : pieces) {
        const double a = non_negative_seconds(piece.startSeconds);
        const double b = non_negative_seconds(piece.endSeconds);
        // Rounding the start down and the end up keeps partly covered samples in the range.
        const uint64_t s =
            std::min(to_unsigned_saturating(std::floor(a * STT_SAMPLE_RATE)), sample_count);
        const uint64_t e =
            std::min(to_unsigned_saturating(std::ceil(b * STT_SAMPLE_RATE)), sample_count);
        if (s >= e) continue;

        const double duration = static_cast<double>(e - s) / STT_SAMPLE_RATE;
        if (duration < SHORT_PIECE_SECONDS) {
            // Only the newest merged piece is compared, so pieces must arrive in time order.
            // Overlapping pieces count as a gap of zero.
            if (!merged.empty() &&
                gap_seconds(merged.back().endSample, s) <= PIECE_MERGE_GAP_SECONDS) {
                merged.back().endSample = e;
            } else if (has_pending &&
                       gap_seconds(pending.endSample, s) <= PIECE_MERGE_GAP_SECONDS) {
                pending.endSample = e;
            } else {
                // A pending piece too far from this one is dropped here by being overwritten.
                pending = SpeechPiece{s, e, a};
                has_pending = true;
            }
            continue;
        }

        // Two long pieces are never joined, however close; only a pending short one moves the
        // start back.
        if (has_pending && gap_seconds(pending.endSample, s) <= PIECE_MERGE_GAP_SECONDS) {
            merged.push_back({pending.startSample, e, pending.startSeconds});
        } else {
            merged.push_back({s, e, a});
        }
        has_pending = false;
    }
    return merged;
}

common::Result<std::vector<SpeechPiece>> find_speech_pieces(
    std::span<const float> samples, double chunk_duration_seconds,
    const std::optional<std::string>& vad_model_path, SpeechDetectorCache& detectors) {
    if (samples.empty()) return std::vector<SpeechPiece>{};
    if (!vad_model_path) return common::Error(SILERO_MODEL_REQUIRED_MESSAGE);

    QUORVEL_ASSIGN_OR_RETURN(SpeechProbabilitySource * detector,
                             speech_detector_for(detectors, *vad_model_path));
    // A cached detector still holds the state left by the previous buffer, which would colour the
    // first scores of this one.
    detector->reset();

    QUORVEL_ASSIGN_OR_RETURN(std::vector<FirstStagePiece> first_stage,
                             segment_speech_offline(*detector, samples, chunk_duration_seconds));
    return merge_speech_pieces(first_stage, samples.size());
}

}  // namespace quorvel::stt

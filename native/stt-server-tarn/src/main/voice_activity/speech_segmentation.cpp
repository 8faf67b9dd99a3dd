#include "main/voice_activity/speech_segmentation.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "main/voice_activity/silero_vad.h"

namespace quorvel::stt {

namespace {

constexpr double SAMPLE_RATE = 16000.0;

uint64_t saturating_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// A 64-bit float as an unsigned count: NaN and negatives give 0, values
// beyond the range give the largest count.
uint64_t to_unsigned_saturating(double value) {
    if (!(value > 0.0)) return 0;
    if (value >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(value);
}

// Samples a piece may reach before it is closed; meaningful only when the
// duration is positive.
uint64_t max_piece_samples(double chunkDurationSeconds) {
    return to_unsigned_saturating(std::round(chunkDurationSeconds * SAMPLE_RATE));
}

double non_negative_seconds(double seconds) { return seconds > 0.0 ? seconds : 0.0; }

}  // namespace

common::Result<std::vector<FirstStagePiece>> segment_speech_offline(
    SpeechProbabilitySource& detector, std::span<const float> samples,
    double chunkDurationSeconds) {
    const uint64_t n = samples.size();
    const bool lengthLimited = chunkDurationSeconds > 0.0;
    const uint64_t maxSamples = max_piece_samples(chunkDurationSeconds);

    std::vector<FirstStagePiece> pieces;
    std::array<float, VAD_WINDOW_SAMPLES> window{};
    bool inSpeech = false;
    uint64_t start = 0;
    uint64_t lastSpeechEnd = 0;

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

        const uint64_t windowEnd = std::min<uint64_t>(w + VAD_WINDOW_SAMPLES, n);
        const bool lastWindow = w + VAD_WINDOW_SAMPLES >= n;
        const bool speech = *probability >= SPEECH_PROBABILITY_THRESHOLD;

        if (speech) {
            if (!inSpeech) start = w;
            lastSpeechEnd = windowEnd;
        } else if (!inSpeech) {
            continue;
        }

        const uint64_t silence = saturating_sub(windowEnd, lastSpeechEnd);
        const uint64_t length = saturating_sub(windowEnd, start);
        const bool maxHit = lengthLimited && maxSamples <= length;
        if (!lastWindow && silence < SEGMENT_END_SILENCE_SAMPLES && !maxHit) {
            inSpeech = true;
            continue;
        }

        const uint64_t pieceStart = saturating_sub(start, SEGMENT_PADDING_SAMPLES);
        const uint64_t pieceEnd = std::min(lastSpeechEnd + SEGMENT_PADDING_SAMPLES, n);
        if (pieceEnd > pieceStart &&
            static_cast<double>(pieceEnd - pieceStart) / SAMPLE_RATE >= MIN_SPEECH_PIECE_SECONDS) {
            pieces.push_back({static_cast<double>(pieceStart) / SAMPLE_RATE,
                              static_cast<double>(pieceEnd) / SAMPLE_RATE});
        }

        if (speech && maxHit && !lastWindow) {
            // The window that reached the limit also opens the next piece.
            inSpeech = true;
            start = w;
            lastSpeechEnd = windowEnd;
        } else {
            inSpeech = false;
            lastSpeechEnd = 0;
        }
    }
    return pieces;
}

std::vector<SpeechPiece> merge_speech_pieces(std::span<const FirstStagePiece> pieces,
                                             uint64_t sampleCount) {
    std::vector<SpeechPiece> merged;
    // At most one short piece waits for a neighbour to merge with.
    bool hasPending = false;
    SpeechPiece pending;
    const auto gapSeconds = [](uint64_t from, uint64_t to) {
        return static_cast<double>(saturating_sub(to, from)) / SAMPLE_RATE;
    };

    for (const FirstStagePiece& piece : pieces) {
        const double a = non_negative_seconds(piece.startSeconds);
        const double b = non_negative_seconds(piece.endSeconds);
        const uint64_t s = to_unsigned_saturating(std::floor(a * SAMPLE_RATE));
        const uint64_t e = to_unsigned_saturating(std::ceil(b * SAMPLE_RATE));
        const uint64_t S = std::min(s, sampleCount);
        const uint64_t E = std::min(e, sampleCount);
        if (s >= E) continue;

        const double duration = static_cast<double>(E - S) / SAMPLE_RATE;
        if (duration < SHORT_PIECE_SECONDS) {
            if (!merged.empty() &&
                gapSeconds(merged.back().endSample, S) <= PIECE_MERGE_GAP_SECONDS) {
                merged.back().endSample = E;
            } else if (hasPending && gapSeconds(pending.endSample, S) <= PIECE_MERGE_GAP_SECONDS) {
                pending.endSample = E;
            } else {
                pending = SpeechPiece{S, E, a};
                hasPending = true;
            }
            continue;
        }

        if (hasPending && gapSeconds(pending.endSample, S) <= PIECE_MERGE_GAP_SECONDS) {
            merged.push_back({pending.startSample, E, pending.startSeconds});
        } else {
            merged.push_back({S, E, a});
        }
        hasPending = false;
    }
    return merged;
}

common::Result<std::vector<SpeechPiece>> find_speech_pieces(
    std::span<const float> samples, double chunkDurationSeconds,
    const std::optional<std::string>& vadModelPath, SpeechDetectorCache& detectors) {
    if (samples.empty()) return std::vector<SpeechPiece>{};
    if (!vadModelPath) return common::Error(SILERO_MODEL_REQUIRED_MESSAGE);

    QUORVEL_ASSIGN_OR_RETURN(SpeechProbabilitySource * detector,
                             speech_detector_for(detectors, *vadModelPath));
    detector->reset();

    QUORVEL_ASSIGN_OR_RETURN(std::vector<FirstStagePiece> firstStage,
                             segment_speech_offline(*detector, samples, chunkDurationSeconds));
    return merge_speech_pieces(firstStage, samples.size());
}

}  // namespace quorvel::stt

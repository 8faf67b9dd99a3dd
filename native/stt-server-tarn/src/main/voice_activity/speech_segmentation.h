#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "main/voice_activity/silero_vad.h"
#include "main/voice_activity/speech_probability_source.h"
#include "quorvel/common/result.h"

namespace quorvel::stt {

// A piece closes once this many samples have passed since its last speech.
inline constexpr uint64_t SEGMENT_END_SILENCE_SAMPLES = 8000;
inline constexpr uint64_t SEGMENT_PADDING_SAMPLES = 3200;
inline constexpr double MIN_SPEECH_PIECE_SECONDS = 0.25;
// Shorter pieces are merged into a neighbour or dropped.
inline constexpr double SHORT_PIECE_SECONDS = 1.0;
inline constexpr double PIECE_MERGE_GAP_SECONDS = 0.5;

inline constexpr const char* SILERO_MODEL_REQUIRED_MESSAGE =
    "Silero ONNX VAD model is required for local STT speech chunking but was not found.";

// A padded stretch of speech, in seconds of the buffer.
struct FirstStagePiece {
    double startSeconds = 0.0;
    double endSeconds = 0.0;

    bool operator==(const FirstStagePiece&) const = default;
};

// A merged piece handed to recognition: samples [startSample, endSample).
struct SpeechPiece {
    uint64_t startSample = 0;
    uint64_t endSample = 0;
    double startSeconds = 0.0;  // start of the first-stage piece that opened it

    bool operator==(const SpeechPiece&) const = default;
};

// Scores every 512-sample window of 16 kHz `samples` once, in order (the
// last one zero-padded), and cuts padded pieces of speech. With
// chunkDurationSeconds > 0 a piece reaching that length closes, and the
// window that reached it also opens the next piece. Does not reset the
// detector. A scoring failure is wrapped as "failed to detect speech
// segments with Silero ONNX VAD".
common::Result<std::vector<FirstStagePiece>> segment_speech_offline(
    SpeechProbabilitySource& detector, std::span<const float> samples,
    double chunk_duration_seconds);

// Turns first-stage pieces into sample ranges within `sampleCount`, merging
// pieces under a second into a neighbour no more than half a second away
// and dropping those that find none.
std::vector<SpeechPiece> merge_speech_pieces(std::span<const FirstStagePiece> pieces,
                                             uint64_t sample_count);

// The first stage of recognising a buffer: no pieces for an empty buffer
// (without looking at vadModelPath); otherwise the detector for
// vadModelPath from `detectors` (loaded when missing), reset once, then
// segment_speech_offline and merge_speech_pieces.
common::Result<std::vector<SpeechPiece>> find_speech_pieces(
    std::span<const float> samples, double chunk_duration_seconds,
    const std::optional<std::string>& vad_model_path, SpeechDetectorCache& detectors);

}  // namespace quorvel::stt

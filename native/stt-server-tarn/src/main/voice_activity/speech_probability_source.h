#pragma once

#include <span>

#include "quorvel/common/result.h"

namespace quorvel::stt {

// A window at or above this probability holds speech.
inline constexpr float SPEECH_PROBABILITY_THRESHOLD = 0.5f;

// Scores 512-sample windows of 16 kHz audio for speech. `SileroVad` is the
// real source; tests script probabilities through this seam.
class SpeechProbabilitySource {
public:
    virtual ~SpeechProbabilitySource() = default;

    // Probability that the window holds speech; advances the source's state
    // only on success.
    virtual common::Result<float> score_window(std::span<const float> window) = 0;

    // Back to the just-loaded condition (zero state and context).
    virtual void reset() = 0;
};

}  // namespace quorvel::stt

#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "main/speech_probability_source.h"

namespace quorvel::stt {

// The voice-activity detector of one streaming session and its progress
// through the session buffer.
struct SessionVad {
    // The session's own model; scored as one continuous stream, never reset.
    std::unique_ptr<SpeechProbabilitySource> silero;
    // Entry i scores samples 512 i .. 512 i + 511 of the session buffer.
    std::vector<float> windowProbabilities;
    // Always 512 x windowProbabilities.size().
    uint64_t analyzedSamples = 0;
    // Buffer length when the last preview was issued; 0 after every cut.
    uint64_t lastPreviewBufferLength = 0;
};

}  // namespace quorvel::stt

#pragma once

#include <string>
#include <vector>

#include "main/transcription_configuration.h"

namespace quorvel::stt {

// One unit of model work cut or issued by a streaming session.
struct StreamingJob {
    std::string sessionID;
    std::string chunkID;  // "{session}:chunk:{n}" or "{session}:preview:{n}"
    TranscriptionConfiguration configuration;  // previewOnly set on previews
    std::vector<float> samples;                // 16 kHz mono
    double startSeconds = 0.0;                 // session time of samples[0]

    bool operator==(const StreamingJob&) const = default;
};

}  // namespace quorvel::stt

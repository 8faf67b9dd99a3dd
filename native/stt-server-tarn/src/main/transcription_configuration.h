/*
 * Groups the recognition settings that travel with a request, a session and each streaming job,
 * with defaults for all but the model fields and the prompt.
 */
#pragma once

#include <optional>
#include <string>

namespace quorvel::stt {

std::string default_transcription_language();      // "auto"
std::string default_speaker_labeling_mode();       // "local"

// Recognition settings a request carries and a session keeps.
struct TranscriptionConfiguration {
    std::string modelIdentifier;
    std::string modelPath;
    bool emitPreviewSegments = true;
    std::string language = default_transcription_language();
    double chunkDurationSeconds = 20.0;
    double previewBacklogSeconds = 45.0;
    std::string speakerLabelingMode = default_speaker_labeling_mode();
    std::optional<std::string> initialPrompt;
    bool previewOnly = false;

    // Compares member by member, the two durations exactly, so 20.0 and 20.0001 make
    // configurations unequal.
    bool operator==(const TranscriptionConfiguration&) const = default;
};

}  // namespace quorvel::stt

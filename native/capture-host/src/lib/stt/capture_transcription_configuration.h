#pragma once

#include <optional>
#include <string>

namespace quorvel::host {

// The recognition settings the application gives a session, with the
// defaults of a missing member. Members in declared order.
struct CaptureTranscriptionConfiguration {
    std::string modelIdentifier;
    std::string modelPath;
    bool emitPreviewSegments = true;
    std::string speakerLabelingMode = "local";
    std::string language = "auto:ko,en";
    double chunkDurationSeconds = 20.0;
    double previewBacklogSeconds = 45.0;
    std::optional<std::string> initialPrompt;
};

}  // namespace quorvel::host

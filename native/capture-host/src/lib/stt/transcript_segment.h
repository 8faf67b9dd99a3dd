#pragma once

#include <optional>
#include <string>

namespace quorvel::host {

// One recognized stretch of speech as the host keeps it: the server's segment
// plus the source and speaker labels set later. Members in written order.
struct TranscriptSegment {
    std::string id;
    std::optional<std::string> sessionID;
    std::optional<std::string> chunkID;
    std::optional<std::string> eventType;
    std::optional<std::string> retryState;
    double startTimeSeconds = 0.0;
    double endTimeSeconds = 0.0;
    std::string text;
    std::optional<std::string> source;
    std::optional<std::string> speakerId;
    std::optional<std::string> speakerLabel;
    bool isPreview = false;
};

}  // namespace quorvel::host

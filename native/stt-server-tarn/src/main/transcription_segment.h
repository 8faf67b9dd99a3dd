/*
 * Carries one piece of recognised text with its times and, for streaming, the labels that tie it
 * to a session and chunk.
 */
#pragma once

#include <optional>
#include <string>

namespace quorvel::stt {

// One recognised stretch of speech.
struct TranscriptionSegment {
    std::string id;
    // This and the next three stay unset until something like apply_streaming_result fills them.
    std::optional<std::string> sessionID;
    std::optional<std::string> chunkID;
    std::optional<std::string> eventType;
    std::optional<std::string> retryState;
    double startTimeSeconds = 0.0;
    double endTimeSeconds = 0.0;
    std::string text;
    bool isPreview = false;

    bool operator==(const TranscriptionSegment&) const = default;
};

}  // namespace quorvel::stt

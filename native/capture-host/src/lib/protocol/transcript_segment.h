#pragma once

#include <optional>
#include <string>

#include "quorvel/common/json_writer.h"

namespace quorvel::host {

// One recognized stretch of speech as the host keeps it: the server's
// segment plus the source and speaker labels. Also the form of the lines of
// the meeting's transcript file.
struct TranscriptSegment {
    std::string id;
    std::optional<std::string> sessionID;
    std::optional<std::string> chunkID;
    std::optional<std::string> eventType;
    std::optional<std::string> retryState;
    double startTimeSeconds = 0.0;
    double endTimeSeconds = 0.0;
    std::string text;
    std::optional<std::string> source;  // "system" or "microphone"
    std::optional<std::string> speakerId;
    std::optional<std::string> speakerLabel;
    bool isPreview = false;

    bool operator==(const TranscriptSegment&) const = default;
};

// The compact object, absent optional members left out.
void write_transcript_segment(common::JsonWriter& writer, const TranscriptSegment& segment);

}  // namespace quorvel::host

#pragma once

#include <optional>
#include <string>

#include "quorvel/common/json_reader.h"
#include "quorvel/common/json_writer.h"
#include "quorvel/common/result.h"

namespace quorvel::stt {

// One recognised stretch of speech.
struct TranscriptionSegment {
    std::string id;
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

common::Status json_read(common::JsonReader& reader, TranscriptionSegment& out);

// Writes the segment object, keys in declaration order, absent optional
// members left out.
void serialize_transcription_segment(common::JsonWriter& writer,
                                     const TranscriptionSegment& segment);

}  // namespace quorvel::stt

#pragma once

#include <optional>
#include <string>

#include "quorvel/common/json_reader.h"
#include "quorvel/common/json_value.h"
#include "quorvel/common/result.h"

namespace quorvel::stt {

std::string default_transcription_language();  // "auto"
std::string default_speaker_labeling_mode();   // "local"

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

    bool operator==(const TranscriptionConfiguration&) const = default;
};

// Record reading of a present configuration (object or array form).
common::Status json_read(common::JsonReader& reader, TranscriptionConfiguration& out);

// All nine members in ascending byte order of the keys, initialPrompt null
// when absent, non-finite floats null: the form sent to the worker child.
common::JsonValue transcription_configuration_to_json_value(
    const TranscriptionConfiguration& configuration);

}  // namespace quorvel::stt

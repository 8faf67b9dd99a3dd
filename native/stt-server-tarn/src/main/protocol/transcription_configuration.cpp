/*
 * Reads a transcription configuration from JSON and turns one back into a JSON value. Reading is
 * driven by a table of fields, while writing names each member by hand, so a new member has to be
 * added in both places. The two follow different orders: the table that of the struct, the written
 * object that of its sorted keys.
 */
#include "main/protocol/transcription_configuration.h"

#include <cmath>

#include "quorvel/common/json_record.h"

namespace quorvel::stt {

using common::json_optional;
using common::json_required;
using common::JsonField;

std::string default_transcription_language() { return "auto"; }

std::string default_speaker_labeling_mode() { return "local"; }

namespace {

using Config = TranscriptionConfiguration;

// Keep these in the struct's order: a configuration may also arrive as an array, whose items carry
// no keys to tell them apart.
constexpr JsonField<Config> CONFIGURATION_FIELDS[] = {
    json_required<&Config::modelIdentifier>("modelIdentifier"),
    json_required<&Config::modelPath>("modelPath"),
    json_optional<&Config::emitPreviewSegments>("emitPreviewSegments"),
    json_optional<&Config::language>("language"),
    json_optional<&Config::chunkDurationSeconds>("chunkDurationSeconds"),
    json_optional<&Config::previewBacklogSeconds>("previewBacklogSeconds"),
    json_optional<&Config::speakerLabelingMode>("speakerLabelingMode"),
    json_optional<&Config::initialPrompt>("initialPrompt"),
    json_optional<&Config::previewOnly>("previewOnly"),
};

constexpr common::JsonRecord<Config> CONFIGURATION{"struct TranscriptionConfiguration",
                                                   CONFIGURATION_FIELDS, 2};

// JSON has no form for NaN or infinity, so these become null; 20.0 stays a number.
common::JsonValue finite_or_null(double value) {
    if (!std::isfinite(value)) return common::JsonValue();
    return common::JsonValue(value);
}

}  // namespace

common::Status json_read(common::JsonReader& reader, TranscriptionConfiguration& out) {
    return common::read_json_record(reader, CONFIGURATION, out);
}

common::JsonValue transcription_configuration_to_json_value(
    const TranscriptionConfiguration& configuration) {
    common::JsonValue::Object members;
    members.reserve(9);
    // Nothing sorts the members afterwards, so a new key must be inserted at its place by byte
    // value: "modelIdentifier" precedes "modelPath" because 'I' is below 'P'.
    members.emplace_back("chunkDurationSeconds",
                         finite_or_null(configuration.chunkDurationSeconds));
    members.emplace_back("emitPreviewSegments", configuration.emitPreviewSegments);
    // An absent prompt still gets its key, with null, while a present but empty prompt stays an
    // empty string.
    members.emplace_back("initialPrompt", configuration.initialPrompt
                                              ? common::JsonValue(*configuration.initialPrompt)
                                              : common::JsonValue());
    members.emplace_back("language", configuration.language);
    members.emplace_back("modelIdentifier", configuration.modelIdentifier);
    members.emplace_back("modelPath", configuration.modelPath);
    members.emplace_back("previewBacklogSeconds",
                         finite_or_null(configuration.previewBacklogSeconds));
    members.emplace_back("previewOnly", configuration.previewOnly);
    members.emplace_back("speakerLabelingMode", configuration.speakerLabelingMode);
    return common::JsonValue(std::move(members));
}

}  // namespace quorvel::stt

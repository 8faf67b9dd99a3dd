/*
 * Decodes request lines through constant field tables, one per record, which name each JSON member
 * and the struct member it fills. read_native_host_request starts at the whole document, and the
 * json_read overloads pass the matching table to the shared record reader. The same tables serve
 * the object form and the array form, so their order is part of the wire format.
 */
#include "lib/protocol/native_host_request.h"

#include <array>

#include "quorvel/common/json_record.h"

namespace quorvel::host {

using common::json_optional;
using common::json_required;
using common::JsonField;

namespace {

// Each name sits at the index of its enumerator, since both directions convert by plain cast:
// "startSession" is index 3, as is StartSession. A new command needs its name at the same place in
// this list as in the enum.
constexpr std::array<std::string_view, 6> COMMAND_NAMES = {
    "capabilities", "audioLevel", "drainLiveTranscript", "startSession", "stopSession", "shutdown",
};

using Configuration = CaptureTranscriptionConfiguration;

// Table order is also the position in the array form: in ["m","p",false] the third element is
// emitPreviewSegments. An entry put in the middle would shift those after it. json_optional lets a
// member be left out, but null is accepted only where the member is a std::optional, so
// initialPrompt may be null and language may not.
constexpr JsonField<Configuration> CONFIGURATION_FIELDS[] = {
    json_required<&Configuration::modelIdentifier>("modelIdentifier"),
    json_required<&Configuration::modelPath>("modelPath"),
    json_optional<&Configuration::emitPreviewSegments>("emitPreviewSegments"),
    json_optional<&Configuration::speakerLabelingMode>("speakerLabelingMode"),
    json_optional<&Configuration::language>("language"),
    json_optional<&Configuration::chunkDurationSeconds>("chunkDurationSeconds"),
    json_optional<&Configuration::previewBacklogSeconds>("previewBacklogSeconds"),
    json_optional<&Configuration::initialPrompt>("initialPrompt"),
};
// An array that ends after the first two members leaves the rest at their
// defaults.
constexpr common::JsonRecord<Configuration> CONFIGURATION{
    "struct CaptureTranscriptionConfiguration", CONFIGURATION_FIELDS, 2};

constexpr JsonField<AudioConfiguration> AUDIO_FIELDS[] = {
    json_optional<&AudioConfiguration::microphoneDeviceId>("microphoneDeviceId"),
    json_optional<&AudioConfiguration::systemAudioDeviceId>("systemAudioDeviceId"),
};
// Both members may be missing from an object, yet an array must hold two elements: ["default"]
// fails with "invalid length 1".
constexpr common::JsonRecord<AudioConfiguration> AUDIO{"struct AudioConfiguration", AUDIO_FIELDS,
                                                       2};

constexpr JsonField<NativeHostRequest> REQUEST_FIELDS[] = {
    json_required<&NativeHostRequest::id>("id"),
    json_required<&NativeHostRequest::command>("command"),
    json_optional<&NativeHostRequest::title>("title"),
    json_optional<&NativeHostRequest::startedAt>("startedAt"),
    json_optional<&NativeHostRequest::targetDirectory>("targetDirectory"),
    json_optional<&NativeHostRequest::transcriptionConfiguration>("transcriptionConfiguration"),
    json_optional<&NativeHostRequest::audioConfiguration>("audioConfiguration"),
    json_optional<&NativeHostRequest::resume>("resume"),
};
// The array form needs the first seven members; a missing eighth is
// `resume` false.
constexpr common::JsonRecord<NativeHostRequest> REQUEST{"struct NativeHostRequest", REQUEST_FIELDS,
                                                        7};

}  // namespace

std::string_view native_host_command_name(NativeHostCommand command) {
    return COMMAND_NAMES[static_cast<size_t>(command)];
}

common::Status json_read(common::JsonReader& reader, NativeHostCommand& out) {
    // A failed read returns here, before `out` is touched. The index counts within COMMAND_NAMES,
    // which is what makes the cast below valid.
    QUORVEL_ASSIGN_OR_RETURN(const size_t index, reader.read_unit_variant(COMMAND_NAMES));
    out = static_cast<NativeHostCommand>(index);
    return common::Ok{};
}

common::Status json_read(common::JsonReader& reader, CaptureTranscriptionConfiguration& out) {
    return common::read_json_record(reader, CONFIGURATION, out);
}

common::Status json_read(common::JsonReader& reader, AudioConfiguration& out) {
    return common::read_json_record(reader, AUDIO, out);
}

common::Status json_read(common::JsonReader& reader, NativeHostRequest& out) {
    return common::read_json_record(reader, REQUEST, out);
}

common::Result<NativeHostRequest> read_native_host_request(std::string_view text) {
    return common::read_json_document<NativeHostRequest>(text);
}

}  // namespace quorvel::host

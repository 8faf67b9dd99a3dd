/*
 * Turns requests into JSON by hand and reads responses back through field tables. Writing runs
 * from write_local_stt_request, which adds each member in a fixed order and hands the nested
 * settings to write_configuration. Reading enters at read_local_stt_response; the json_read
 * overloads each pair one record type with its table, which names the JSON key, the struct member
 * it fills and whether it may be missing. A new response member therefore needs both a struct
 * member and a table row, while a new request member needs a line in the writer.
 */
#include "lib/stt/local_stt_records.h"

#include <utility>

#include "quorvel/common/json_record.h"
#include "quorvel/common/json_writer.h"

namespace quorvel::host {

using common::json_optional;
using common::json_required;
using common::JsonField;
using common::JsonRecord;

namespace {

// A segment without one of the required members makes the whole response fail to read, with an
// error such as "missing field `isPreview`". An optional one that is missing or null leaves its
// std::optional empty. Members may arrive in an order other than the one listed here.
constexpr JsonField<LocalSTTSegment> SEGMENT_FIELDS[] = {
    json_required<&LocalSTTSegment::id>("id"),
    json_required<&LocalSTTSegment::text>("text"),
    json_optional<&LocalSTTSegment::chunkID>("chunkID"),
    json_optional<&LocalSTTSegment::sessionID>("sessionID"),
    json_optional<&LocalSTTSegment::eventType>("eventType"),
    json_optional<&LocalSTTSegment::retryState>("retryState"),
    json_required<&LocalSTTSegment::isPreview>("isPreview"),
    json_required<&LocalSTTSegment::startTimeSeconds>("startTimeSeconds"),
    json_required<&LocalSTTSegment::endTimeSeconds>("endTimeSeconds"),
};
constexpr JsonRecord<LocalSTTSegment> SEGMENT{"struct LocalSTTSegment", SEGMENT_FIELDS, 9};

constexpr JsonField<LocalSTTError> ERROR_FIELDS[] = {
    json_required<&LocalSTTError::code>("code"),
    json_required<&LocalSTTError::message>("message"),
};
constexpr JsonRecord<LocalSTTError> ERROR_RECORD{"struct LocalSTTError", ERROR_FIELDS, 2};

// Only the type is required, so a progress event without a segment still reads.
constexpr JsonField<LocalSTTEvent> EVENT_FIELDS[] = {
    json_required<&LocalSTTEvent::eventType>("eventType"),
    json_optional<&LocalSTTEvent::segment>("segment"),
    json_optional<&LocalSTTEvent::sessionID>("sessionID"),
    json_optional<&LocalSTTEvent::error>("error"),
};
constexpr JsonRecord<LocalSTTEvent> EVENT{"struct LocalSTTEvent", EVENT_FIELDS, 1};

// The version is stored as read; nothing in this table compares it with
// LOCAL_STT_PROTOCOL_VERSION.
constexpr JsonField<LocalSTTResponse> RESPONSE_FIELDS[] = {
    json_required<&LocalSTTResponse::version>("version"),
    json_required<&LocalSTTResponse::id>("id"),
    json_required<&LocalSTTResponse::success>("success"),
    json_optional<&LocalSTTResponse::event>("event"),
    json_optional<&LocalSTTResponse::segments>("segments"),
    json_optional<&LocalSTTResponse::error>("error"),
};
constexpr JsonRecord<LocalSTTResponse> RESPONSE{"struct LocalSTTResponse", RESPONSE_FIELDS, 3};

// Writes one complete object as the value of a key, so the caller must have written that key just
// before. Defaults are written out like other values; only the prompt can be absent.
void write_configuration(common::JsonWriter& writer,
                         const CaptureTranscriptionConfiguration& configuration) {
    writer.begin_object();
    writer.key("modelIdentifier").string_value(configuration.modelIdentifier);
    writer.key("modelPath").string_value(configuration.modelPath);
    writer.key("emitPreviewSegments").bool_value(configuration.emitPreviewSegments);
    writer.key("speakerLabelingMode").string_value(configuration.speakerLabelingMode);
    writer.key("language").string_value(configuration.language);
    writer.key("chunkDurationSeconds").f64_value(configuration.chunkDurationSeconds);
    writer.key("previewBacklogSeconds").f64_value(configuration.previewBacklogSeconds);
    if (configuration.initialPrompt) {
        writer.key("initialPrompt").string_value(*configuration.initialPrompt);
    }
    writer.end_object();
}

}  // namespace

// The id and command are moved in, while the session id is copied out of its view, so the request
// does not depend on the caller's buffer afterwards. The version keeps its default.
LocalSTTRequest session_request(std::string id, std::string command, std::string_view session_id) {
    LocalSTTRequest request;
    request.id = std::move(id);
    request.command = std::move(command);
    request.sessionID = std::string(session_id);
    return request;
}

// Adds to whatever `out` already holds, so a caller reusing a buffer must clear it first. The
// order of the statements is the order of the members in the text.
void write_local_stt_request(std::string& out, const LocalSTTRequest& request) {
    common::JsonWriter writer(out);
    writer.begin_object();
    writer.key("version").int_value(request.version);
    writer.key("id").string_value(request.id);
    writer.key("command").string_value(request.command);
    if (request.sessionID) writer.key("sessionID").string_value(*request.sessionID);
    if (request.configuration) {
        writer.key("configuration");
        write_configuration(writer, *request.configuration);
    }
    if (request.filePath) writer.key("filePath").string_value(*request.filePath);
    // Written as 32-bit values to keep the digits short: 1/32768 becomes 0.000030517578, where its
    // exact value would need more digits.
    if (request.pcmSamples) writer.key("pcmSamples").f32_array(*request.pcmSamples);
    if (request.sampleRate) writer.key("sampleRate").f64_value(*request.sampleRate);
    // The test is whether a value is set, not what it is, so a preview flag of false is still
    // written.
    if (request.isPreview) writer.key("isPreview").bool_value(*request.isPreview);
    if (request.chunkStartTimeSeconds) {
        writer.key("chunkStartTimeSeconds").f64_value(*request.chunkStartTimeSeconds);
    }
    writer.end_object();
}

std::vector<float> pcm16_to_request_samples(std::span<const int16_t> samples) {
    std::vector<float> out(samples.size());
    // A 16-bit value fits a float's 24-bit significand and 32768 is a power of two, so no rounding
    // occurs. The range is lopsided: -32768 gives -1.0, but 32767 gives just under 1.0.
    for (size_t i = 0; i < samples.size(); ++i) out[i] = static_cast<float>(samples[i]) / 32768.0f;
    return out;
}

common::Status json_read(common::JsonReader& reader, LocalSTTSegment& out) {
    return common::read_json_record(reader, SEGMENT, out);
}

common::Status json_read(common::JsonReader& reader, LocalSTTEvent& out) {
    return common::read_json_record(reader, EVENT, out);
}

common::Status json_read(common::JsonReader& reader, LocalSTTError& out) {
    return common::read_json_record(reader, ERROR_RECORD, out);
}

common::Status json_read(common::JsonReader& reader, LocalSTTResponse& out) {
    return common::read_json_record(reader, RESPONSE, out);
}

// An empty payload is an error as well, not an empty response.
common::Result<LocalSTTResponse> read_local_stt_response(std::string_view payload) {
    return common::read_json_document<LocalSTTResponse>(payload);
}

}  // namespace quorvel::host

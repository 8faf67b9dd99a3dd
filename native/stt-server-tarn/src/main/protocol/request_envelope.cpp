/*
 * Decodes JSON requests into RequestEnvelope through one constexpr field table that serves both
 * the object and the array form. json_read takes a record at the reader's position, while
 * read_request_envelope takes a whole payload.
 */
#include "main/protocol/request_envelope.h"

#include "quorvel/common/json_record.h"

namespace quorvel::stt {

using common::json_optional;
using common::json_required;
using common::JsonField;

namespace {

// Order matters: the array form is matched by position, so [4,"r1","health",...] fills version, id
// and command. Keys match by exact case, so "sessionId" is skipped as unknown instead of setting
// sessionID.
constexpr JsonField<RequestEnvelope> REQUEST_FIELDS[] = {
    json_required<&RequestEnvelope::version>("version"),
    json_required<&RequestEnvelope::id>("id"),
    json_required<&RequestEnvelope::command>("command"),
    json_optional<&RequestEnvelope::sessionID>("sessionID"),
    json_optional<&RequestEnvelope::configuration>("configuration"),
    json_optional<&RequestEnvelope::filePath>("filePath"),
    json_optional<&RequestEnvelope::pcmSamples>("pcmSamples"),
    json_optional<&RequestEnvelope::sampleRate>("sampleRate"),
    json_optional<&RequestEnvelope::isPreview>("isPreview"),
    json_optional<&RequestEnvelope::chunkStartTimeSeconds>("chunkStartTimeSeconds"),
};

// The array form must give all ten members, null for the absent ones.
constexpr common::JsonRecord<RequestEnvelope> REQUEST{"struct RequestEnvelope", REQUEST_FIELDS, 10};

}  // namespace

common::Status json_read(common::JsonReader& reader, RequestEnvelope& out) {
    return common::read_json_record(reader, REQUEST, out);
}

common::Result<RequestEnvelope> read_request_envelope(std::string_view payload) {
    return common::read_json_document<RequestEnvelope>(payload);
}

}  // namespace quorvel::stt

/*
 * Converts response and event envelopes between structs and JSON, and builds them for the server.
 * Reading is driven by constexpr field tables, one for each record, which json_read passes to the
 * shared record reader. Writing is spelled out by hand in write_response_envelope and its helpers,
 * so a key that is added or renamed must change in both the table and the writer, or an envelope
 * no longer reads back as written. The builders start from new_envelope, which stamps the version,
 * id and state, and then attach their one payload.
 */
#include "main/protocol/response_envelope.h"

#include <iterator>

#include "quorvel/common/json_record.h"

namespace quorvel::stt {

using common::json_optional;
using common::json_required;
using common::JsonField;
using common::JsonRecord;

namespace {

// Indexed by the numeric value of SttEventType, in both directions, so the order must match the
// enum: PartialSegment is 0 and SessionFinished is 5. A new enum value needs its name at the same
// position.
constexpr std::string_view EVENT_TYPE_NAMES[] = {
    "partial_segment", "final_segment", "progress", "error", "cancelled", "session_finished",
};

// The array form is matched by position, so reordering these entries changes which element fills
// which member.
constexpr JsonField<SttEvent> EVENT_FIELDS[] = {
    json_required<&SttEvent::eventType>("eventType"),
    json_optional<&SttEvent::sessionID>("sessionID"),
    json_optional<&SttEvent::segment>("segment"),
    json_optional<&SttEvent::progress>("progress"),
    json_optional<&SttEvent::error>("error"),
};
// The number is how many elements the array form must give, optional ones included: ["progress"]
// is refused with "invalid length 1". In the object form the optional keys may simply be missing.
constexpr JsonRecord<SttEvent> EVENT{"struct SttEvent", EVENT_FIELDS, 5};

constexpr JsonField<SttProgress> PROGRESS_FIELDS[] = {
    json_required<&SttProgress::completedSegmentCount>("completedSegmentCount"),
    json_required<&SttProgress::queuedChunkCount>("queuedChunkCount"),
    json_required<&SttProgress::runningChunkCount>("runningChunkCount"),
    json_required<&SttProgress::completedChunkCount>("completedChunkCount"),
    json_required<&SttProgress::failedChunkCount>("failedChunkCount"),
    json_optional<&SttProgress::processedSeconds>("processedSeconds"),
    json_optional<&SttProgress::receivedSeconds>("receivedSeconds"),
};
// Both seconds values are optional, yet an array must still hold seven elements, with null for an
// absent one; six are refused.
constexpr JsonRecord<SttProgress> PROGRESS{"struct SttProgress", PROGRESS_FIELDS, 7};

// The issues list is required even when there is nothing to report, which is why write_health
// writes an empty array then.
constexpr JsonField<RuntimeHealth> HEALTH_FIELDS[] = {
    json_required<&RuntimeHealth::runtimeVersion>("runtimeVersion"),
    json_required<&RuntimeHealth::backendName>("backendName"),
    json_required<&RuntimeHealth::backendAvailable>("backendAvailable"),
    json_required<&RuntimeHealth::issues>("issues"),
};
constexpr JsonRecord<RuntimeHealth> HEALTH{"struct RuntimeHealth", HEALTH_FIELDS, 4};

constexpr JsonField<RuntimeState> STATE_FIELDS[] = {
    json_optional<&RuntimeState::preparedModelIdentifier>("preparedModelIdentifier"),
    json_optional<&RuntimeState::activeSessionID>("activeSessionID"),
};
// With both fields optional, {} decodes to an empty state, but an array still needs two elements,
// so ["m"] is refused.
constexpr JsonRecord<RuntimeState> STATE{"struct RuntimeState", STATE_FIELDS, 2};

constexpr JsonField<ErrorDetail> ERROR_FIELDS[] = {
    json_required<&ErrorDetail::code>("code"),
    json_required<&ErrorDetail::message>("message"),
};
constexpr JsonRecord<ErrorDetail> ERROR_DETAIL{"struct ErrorDetail", ERROR_FIELDS, 2};

// runtimeState is required although its own members are optional: leaving the key out is an error,
// while an empty object is accepted.
constexpr JsonField<ResponseEnvelope> ENVELOPE_FIELDS[] = {
    json_required<&ResponseEnvelope::version>("version"),
    json_required<&ResponseEnvelope::id>("id"),
    json_required<&ResponseEnvelope::success>("success"),
    json_optional<&ResponseEnvelope::event>("event"),
    json_optional<&ResponseEnvelope::health>("health"),
    json_optional<&ResponseEnvelope::segments>("segments"),
    json_required<&ResponseEnvelope::runtimeState>("runtimeState"),
    json_optional<&ResponseEnvelope::error>("error"),
};
constexpr JsonRecord<ResponseEnvelope> ENVELOPE{"struct ResponseEnvelope", ENVELOPE_FIELDS, 8};

template <typename Record>
common::Result<Record> read_record(common::JsonReader& reader) {
    Record record{};
    QUORVEL_TRY(json_read(reader, record));
    return record;
}

// Leaves out the key together with the value when it is empty, so no null appears. Use
// write_nullable_text where the key must stay.
void write_optional_text(common::JsonWriter& writer, std::string_view key,
                         const std::optional<std::string>& value) {
    if (value) writer.key(key).string_value(*value);
}

void write_nullable_text(common::JsonWriter& writer, std::string_view key,
                         const std::optional<std::string>& value) {
    // Written before the test so that the key appears either way; the branches below then supply
    // its one value.
    writer.key(key);
    if (value) {
        writer.string_value(*value);
    } else {
        writer.null_value();
    }
}

void write_progress(common::JsonWriter& writer, const SttProgress& progress) {
    writer.begin_object();
    writer.key("completedSegmentCount").uint_value(progress.completedSegmentCount);
    writer.key("queuedChunkCount").uint_value(progress.queuedChunkCount);
    writer.key("runningChunkCount").uint_value(progress.runningChunkCount);
    writer.key("completedChunkCount").uint_value(progress.completedChunkCount);
    writer.key("failedChunkCount").uint_value(progress.failedChunkCount);
    // An unknown time is left out rather than written as 0, so a reader can tell it from a real
    // zero.
    if (progress.processedSeconds)
        writer.key("processedSeconds").f64_value(*progress.processedSeconds);
    if (progress.receivedSeconds)
        writer.key("receivedSeconds").f64_value(*progress.receivedSeconds);
    writer.end_object();
}

// Writes whichever members are set and does not check them against eventType; choosing the members
// that suit the type is up to whoever fills the event.
void write_event(common::JsonWriter& writer, const SttEvent& event) {
    writer.begin_object();
    writer.key("eventType").string_value(stt_event_type_name(event.eventType));
    write_optional_text(writer, "sessionID", event.sessionID);
    if (event.segment) {
        writer.key("segment");
        serialize_transcription_segment(writer, *event.segment);
    }
    if (event.progress) {
        writer.key("progress");
        write_progress(writer, *event.progress);
    }
    // Uses the same helper as the envelope's own error, so both have the same key and the same
    // code and message object.
    if (event.error) write_error_field(writer, *event.error);
    writer.end_object();
}

void write_health(common::JsonWriter& writer, const RuntimeHealth& health) {
    writer.begin_object();
    writer.key("runtimeVersion").string_value(health.runtimeVersion);
    writer.key("backendName").string_value(health.backendName);
    writer.key("backendAvailable").bool_value(health.backendAvailable);
    writer.key("issues").begin_array();
    for (const std::string& issue : health.issues) writer.string_value(issue);
    writer.end_array();
    writer.end_object();
}

// Common start of the five builders. The optional members stay empty, so a builder that adds
// nothing yields just version, id, success and runtimeState. The state is copied, so later changes
// on the server do not alter an envelope already built.
ResponseEnvelope new_envelope(const std::string& id, const RuntimeState& state, bool success) {
    ResponseEnvelope envelope;
    envelope.version = LOCAL_STT_PROTOCOL_VERSION;
    envelope.id = id;
    envelope.success = success;
    envelope.runtimeState = state;
    return envelope;
}

}  // namespace

const char* stt_event_type_name(SttEventType type) {
    // The views in the table cover whole string literals, so data() ends in a null character and
    // stays valid for the life of the process. The cast is not range checked: the value must be
    // one of the six enumerators.
    return EVENT_TYPE_NAMES[static_cast<size_t>(type)].data();
}

// ---- reading ----------------------------------------------------------------

common::Status json_read(common::JsonReader& reader, SttEventType& out) {
    // An unknown name returns here with an error, before out is touched. Case counts: "Progress"
    // is refused, "progress" gives index 2.
    QUORVEL_ASSIGN_OR_RETURN(const size_t index, reader.read_unit_variant(EVENT_TYPE_NAMES));
    // The index is a position in EVENT_TYPE_NAMES, which equals the enum value as long as the two
    // orders agree.
    out = static_cast<SttEventType>(index);
    return common::Ok{};
}

common::Status json_read(common::JsonReader& reader, SttEvent& out) {
    return common::read_json_record(reader, EVENT, out);
}

common::Status json_read(common::JsonReader& reader, SttProgress& out) {
    return common::read_json_record(reader, PROGRESS, out);
}

common::Status json_read(common::JsonReader& reader, RuntimeHealth& out) {
    return common::read_json_record(reader, HEALTH, out);
}

common::Status json_read(common::JsonReader& reader, RuntimeState& out) {
    return common::read_json_record(reader, STATE, out);
}

common::Status json_read(common::JsonReader& reader, ErrorDetail& out) {
    return common::read_json_record(reader, ERROR_DETAIL, out);
}

common::Status json_read(common::JsonReader& reader, ResponseEnvelope& out) {
    return common::read_json_record(reader, ENVELOPE, out);
}

common::Result<ResponseEnvelope> read_response_envelope(std::string_view payload) {
    return common::read_json_document<ResponseEnvelope>(payload);
}

// ---- writing ----------------------------------------------------------------

void write_error_field(common::JsonWriter& writer, const ErrorDetail& error) {
    // Writes a key first, so the caller must have an object open. Both strings are written even
    // when empty, because the reader requires both keys.
    writer.key("error").begin_object();
    writer.key("code").string_value(error.code);
    writer.key("message").string_value(error.message);
    writer.end_object();
}

void write_response_envelope(const ResponseEnvelope& envelope, std::string& out) {
    common::JsonWriter writer(out);
    writer.begin_object();
    writer.key("version").int_value(envelope.version);
    writer.key("id").string_value(envelope.id);
    writer.key("success").bool_value(envelope.success);
    // Each optional member is tested on its own, and its key is written only inside the test, so
    // an absent member leaves no trace in the text.
    if (envelope.event) {
        writer.key("event");
        write_event(writer, *envelope.event);
    }
    if (envelope.health) {
        writer.key("health");
        write_health(writer, *envelope.health);
    }
    // Tests for presence, not for content: a present but empty list writes "segments":[], which
    // tells a result without segments from a response that carries none.
    if (envelope.segments) {
        writer.key("segments").begin_array();
        for (const TranscriptionSegment& segment : *envelope.segments) {
            serialize_transcription_segment(writer, segment);
        }
        writer.end_array();
    }
    // Written without a condition, because ENVELOPE_FIELDS requires the key when reading.
    writer.key("runtimeState").begin_object();
    write_nullable_text(writer, "preparedModelIdentifier",
                        envelope.runtimeState.preparedModelIdentifier);
    write_nullable_text(writer, "activeSessionID", envelope.runtimeState.activeSessionID);
    writer.end_object();
    if (envelope.error) write_error_field(writer, *envelope.error);
    writer.end_object();
}

// ---- builders ---------------------------------------------------------------

ResponseEnvelope new_ok_response(const std::string& id, const RuntimeState& state) {
    // Nothing is attached, so success and the state are the whole answer.
    return new_envelope(id, state, true);
}

ResponseEnvelope new_health_response(const std::string& id, const RuntimeState& state,
                                     RuntimeHealth health) {
    ResponseEnvelope envelope = new_envelope(id, state, true);
    envelope.health = std::move(health);
    return envelope;
}

ResponseEnvelope new_segments_response(const std::string& id, const RuntimeState& state,
                                       std::vector<TranscriptionSegment> segments) {
    ResponseEnvelope envelope = new_envelope(id, state, true);
    // Assigning even an empty vector makes the optional present, so the key is still written.
    envelope.segments = std::move(segments);
    return envelope;
}

ResponseEnvelope new_error_response(const std::string& id, const RuntimeState& state,
                                    std::string code, std::string message) {
    // The one builder that passes false, so success and the error member are set together.
    ResponseEnvelope envelope = new_envelope(id, state, false);
    envelope.error = ErrorDetail{std::move(code), std::move(message)};
    return envelope;
}

ResponseEnvelope new_event_envelope(const std::string& id, const RuntimeState& state,
                                    SttEvent event) {
    // success stays true even for an event of type Error: the failure is then told by the event's
    // own error, while the envelope's error member stays empty.
    ResponseEnvelope envelope = new_envelope(id, state, true);
    envelope.event = std::move(event);
    return envelope;
}

}  // namespace quorvel::stt

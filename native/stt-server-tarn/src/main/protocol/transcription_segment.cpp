/*
 * Reads a transcription segment from JSON through a table of fields and writes one straight to a
 * JSON writer. The four members that the writer may leave out are the same four the table marks as
 * optional, so a segment written without them still has every required key when read back. Keep
 * the two in step when a member changes.
 */
#include "main/protocol/transcription_segment.h"

#include "quorvel/common/json_record.h"

namespace quorvel::stt {

using common::json_optional;
using common::json_required;
using common::JsonField;

namespace {

using Segment = TranscriptionSegment;

constexpr JsonField<Segment> SEGMENT_FIELDS[] = {
    json_required<&Segment::id>("id"),
    json_optional<&Segment::sessionID>("sessionID"),
    json_optional<&Segment::chunkID>("chunkID"),
    json_optional<&Segment::eventType>("eventType"),
    json_optional<&Segment::retryState>("retryState"),
    json_required<&Segment::startTimeSeconds>("startTimeSeconds"),
    json_required<&Segment::endTimeSeconds>("endTimeSeconds"),
    json_required<&Segment::text>("text"),
    json_required<&Segment::isPreview>("isPreview"),
};

constexpr common::JsonRecord<Segment> SEGMENT{"struct TranscriptionSegment", SEGMENT_FIELDS, 9};

// Writes key and value together or neither, so no key is left without a value. A present but empty
// string is still written.
void write_optional_string(common::JsonWriter& writer, std::string_view key,
                           const std::optional<std::string>& value) {
    if (value) writer.key(key).string_value(*value);
}

}  // namespace

common::Status json_read(common::JsonReader& reader, TranscriptionSegment& out) {
    return common::read_json_record(reader, SEGMENT, out);
}

void serialize_transcription_segment(common::JsonWriter& writer,
                                     const TranscriptionSegment& segment) {
    // Keys come out in the order of these calls. With only eventType set among the optional
    // members, the object runs id, eventType, startTimeSeconds, endTimeSeconds, text, isPreview.
    writer.begin_object();
    writer.key("id").string_value(segment.id);
    write_optional_string(writer, "sessionID", segment.sessionID);
    write_optional_string(writer, "chunkID", segment.chunkID);
    write_optional_string(writer, "eventType", segment.eventType);
    write_optional_string(writer, "retryState", segment.retryState);
    writer.key("startTimeSeconds").f64_value(segment.startTimeSeconds);
    writer.key("endTimeSeconds").f64_value(segment.endTimeSeconds);
    writer.key("text").string_value(segment.text);
    writer.key("isPreview").bool_value(segment.isPreview);
    writer.end_object();
}

}  // namespace quorvel::stt

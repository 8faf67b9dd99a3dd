/*
 * Writes one transcript segment as a JSON object, the shared form for events and for the segment
 * lists of responses. Identity, times, text and the preview flag are written for every segment,
 * even when empty or zero; the remaining members appear only when set. The member names are a wire
 * format, so renaming a struct member must not change its key.
 */
#include "lib/protocol/transcript_segment.h"

#include "quorvel/common/json_optional_members.h"

namespace quorvel::host {

void write_transcript_segment(common::JsonWriter& writer, const TranscriptSegment& segment) {
    writer.begin_object();
    writer.key("id").string_value(segment.id);
    common::write_optional_string_member(writer, "sessionID", segment.sessionID);
    common::write_optional_string_member(writer, "chunkID", segment.chunkID);
    common::write_optional_string_member(writer, "eventType", segment.eventType);
    common::write_optional_string_member(writer, "retryState", segment.retryState);
    writer.key("startTimeSeconds").f64_value(segment.startTimeSeconds);
    writer.key("endTimeSeconds").f64_value(segment.endTimeSeconds);
    writer.key("text").string_value(segment.text);
    common::write_optional_string_member(writer, "source", segment.source);
    common::write_optional_string_member(writer, "speakerId", segment.speakerId);
    common::write_optional_string_member(writer, "speakerLabel", segment.speakerLabel);
    writer.key("isPreview").bool_value(segment.isPreview);
    writer.end_object();
}

}  // namespace quorvel::host

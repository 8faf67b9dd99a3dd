/*
 * Turns a NativeHostEvent into one JSON line and hands it to HostOutput. Callers fill the struct
 * and pass it to write_host_event, or use emit_state_changed for the plain state case; both end in
 * write_native_host_event, which builds the nested object. Nothing is checked against `kind`:
 * whatever optional members are set are written.
 */
#include "lib/protocol/native_host_event.h"

#include "quorvel/common/json_optional_members.h"

namespace quorvel::host {

void write_transcription_progress(common::JsonWriter& writer,
                                  const TranscriptionProgress& progress) {
    writer.begin_object();
    writer.key("processedSeconds").f64_value(progress.processedSeconds);
    writer.key("totalSeconds").f64_value(progress.totalSeconds);
    // Passed on unscaled: half done is 0.5 here, not 50.
    writer.key("percentage").f64_value(progress.percentage);
    writer.end_object();
}

void write_native_host_event(common::JsonWriter& writer, const NativeHostEvent& event) {
    writer.begin_object();
    writer.key("type").string_value("event");
    writer.key("event").begin_object();
    writer.key("kind").string_value(event.kind);
    if (event.artifactBundle) {
        writer.key("artifactBundle");
        write_artifact_bundle(writer, *event.artifactBundle);
    }
    common::write_optional_string_member(writer, "state", event.state);
    common::write_optional_string_member(writer, "detail", event.detail);
    if (event.metrics) {
        writer.key("metrics");
        write_capture_metrics(writer, *event.metrics);
    }
    if (event.transcriptionSegment) {
        writer.key("transcriptionSegment");
        write_transcript_segment(writer, *event.transcriptionSegment);
    }
    if (event.transcriptionProgress) {
        writer.key("transcriptionProgress");
        write_transcription_progress(writer, *event.transcriptionProgress);
    }
    common::write_optional_string_member(writer, "errorMessage", event.errorMessage);
    // Closes the inner "event" object; the next call closes the outer one that holds "type".
    writer.end_object();
    writer.end_object();
}

common::Status write_host_event(HostOutput& output, const NativeHostEvent& event) {
    std::string line;
    common::JsonWriter writer(line);
    write_native_host_event(writer, event);
    // The writer fills `line`, so the event has to be complete before the text is moved out.
    return output.write_message(std::move(line));
}

common::Status emit_state_changed(HostOutput& output, std::string_view state,
                                  std::string_view detail) {
    NativeHostEvent event;
    event.kind = "stateChanged";
    event.state = std::string(state);
    // The optional is set even when `detail` is empty, so empty text still counts as a present
    // member.
    event.detail = std::string(detail);
    return write_host_event(output, event);
}

}  // namespace quorvel::host

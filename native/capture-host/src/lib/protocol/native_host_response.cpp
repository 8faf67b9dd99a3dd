/*
 * Builds the JSON line that answers a request and sends it through HostOutput. write_host_response
 * drives the work: the response writer emits the envelope and calls the payload writer when there
 * is a payload. Failures start from make_failure_response, which copies the request's id so that
 * the answer can be matched to it.
 */
#include "lib/protocol/native_host_response.h"

#include "quorvel/common/json_optional_members.h"

namespace quorvel::host {

namespace {

void write_segment_array(common::JsonWriter& writer,
                         const std::vector<TranscriptSegment>& segments) {
    writer.begin_array();
    for (const TranscriptSegment& segment : segments) write_transcript_segment(writer, segment);
    writer.end_array();
}

}  // namespace

// Absent members leave no key, so a payload with nothing set becomes {}. A segment list that is
// set but empty is still written, as [], which keeps "no segments" apart from "not part of this
// answer".
void write_native_host_payload(common::JsonWriter& writer, const NativeHostPayload& payload) {
    writer.begin_object();
    if (payload.capabilities) {
        writer.key("capabilities");
        write_host_capabilities(writer, *payload.capabilities);
    }
    if (payload.artifactBundle) {
        writer.key("artifactBundle");
        write_artifact_bundle(writer, *payload.artifactBundle);
    }
    // Kept as a float: widened to double, 0.1f would become 0.10000000149011612.
    if (payload.audioLevel) writer.key("audioLevel").f32_value(*payload.audioLevel);
    if (payload.liveSegments) {
        writer.key("liveSegments");
        write_segment_array(writer, *payload.liveSegments);
    }
    if (payload.provisionalSegments) {
        writer.key("provisionalSegments");
        write_segment_array(writer, *payload.provisionalSegments);
    }
    writer.end_object();
}

// `ok` is not checked against `payload` or `error`, so whoever fills the response must keep them
// in agreement.
void write_native_host_response(common::JsonWriter& writer, const NativeHostResponse& response) {
    writer.begin_object();
    writer.key("type").string_value("response");
    writer.key("id").string_value(response.id);
    writer.key("ok").bool_value(response.ok);
    if (response.payload) {
        writer.key("payload");
        write_native_host_payload(writer, *response.payload);
    }
    common::write_optional_string_member(writer, "error", response.error);
    writer.end_object();
}

common::Status write_host_response(HostOutput& output, NativeHostResponse response) {
    std::string line;
    common::JsonWriter writer(line);
    write_native_host_response(writer, response);
    return output.write_message(std::move(line));
}

NativeHostResponse make_failure_response(const NativeHostRequest& request, std::string text) {
    NativeHostResponse response;
    response.id = request.id;
    response.ok = false;
    response.error = std::move(text);
    return response;
}

}  // namespace quorvel::host

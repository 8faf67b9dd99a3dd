#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lib/protocol/artifact_bundle.h"
#include "lib/protocol/host_capabilities.h"
#include "lib/protocol/host_output.h"
#include "lib/protocol/native_host_request.h"
#include "lib/protocol/transcript_segment.h"
#include "quorvel/common/json_writer.h"
#include "quorvel/common/result.h"

namespace quorvel::host {

// What a successful command hands back; each command fills its own members.
struct NativeHostPayload {
    std::optional<HostCapabilities> capabilities;
    std::optional<ArtifactBundle> artifactBundle;
    std::optional<float> audioLevel;
    std::optional<std::vector<TranscriptSegment>> liveSegments;
    std::optional<std::vector<TranscriptSegment>> provisionalSegments;

    bool operator==(const NativeHostPayload&) const = default;
};

// The one response line of a request ("type" is always "response").
struct NativeHostResponse {
    std::string id;
    bool ok = false;
    std::optional<NativeHostPayload> payload;
    std::optional<std::string> error;

    bool operator==(const NativeHostResponse&) const = default;
};

// The id of responses to lines that could not be decoded.
inline constexpr std::string_view UNDECODED_REQUEST_ID = "unknown";

void write_native_host_payload(common::JsonWriter& writer, const NativeHostPayload& payload);
void write_native_host_response(common::JsonWriter& writer, const NativeHostResponse& response);

// Writes the response as one line and flushes; returns the write error.
common::Status write_host_response(HostOutput& output, NativeHostResponse response);

// `ok` false with the request's id, no payload and `text` as the error.
NativeHostResponse make_failure_response(const NativeHostRequest& request, std::string text);

}  // namespace quorvel::host

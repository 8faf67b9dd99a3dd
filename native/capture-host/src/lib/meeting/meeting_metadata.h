#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/protocol/capture_metrics.h"
#include "lib/protocol/native_host_request.h"
#include "quorvel/common/json_value.h"
#include "quorvel/common/result.h"

namespace quorvel::host {

// The content of metadata.json: one JSON object. Its members are written in
// byte order of their keys, whatever order they were set in.
using MeetingMetadata = common::JsonValue;

// The five members a freshly prepared folder starts with.
MeetingMetadata initial_meeting_metadata(std::string_view title, std::string_view started_at);

// The 37 members written when a session ends, `ended_at` already formatted;
// `recording_exported` tells whether recording.mp3 holds the recording (a
// stop that failed may end without it). A stop that failed gives its
// error's text as `stop_failure`: it leads the notes in place of the
// completed note, and speaker labelling that was on counts as failed.
MeetingMetadata final_meeting_metadata(std::string_view title, std::string_view started_at,
                                       const CaptureTranscriptionConfiguration& configuration,
                                       const CaptureMetrics& metrics,
                                       uint64_t transcript_segment_count, bool labelling_disabled,
                                       bool recording_exported,
                                       std::optional<std::string_view> stop_failure,
                                       std::string_view ended_at);

// The pretty-printed bytes of the file, keys sorted at every level, no line
// feed after the closing brace.
std::string serialize_meeting_metadata(const MeetingMetadata& metadata);

// The top-level object of a metadata.json; an empty object for a missing
// or unreadable file, text that is not exactly one JSON value, or a value
// that is not an object. Never fails.
MeetingMetadata load_metadata_object(const std::string& path);
// The same for bytes already read: an empty object unless they are valid
// UTF-8 holding exactly one JSON value that is an object.
MeetingMetadata parse_metadata_object(std::string_view bytes);

// The "startedAt" member when it is a JSON string.
std::optional<std::string> find_metadata_started_at(const MeetingMetadata& metadata);

// Replaces metadata.json whole with the final object, the current time
// as `endedAt`. A resumed session keeps every member of the old file that
// the new object lacks.
common::Status write_final_metadata(std::string_view title, std::string_view started_at,
                                    const CaptureTranscriptionConfiguration& configuration,
                                    const std::string& metadata_path, bool resumed,
                                    const CaptureMetrics& metrics,
                                    uint64_t transcript_segment_count, bool labelling_disabled,
                                    bool recording_exported,
                                    std::optional<std::string_view> stop_failure = std::nullopt);

}  // namespace quorvel::host

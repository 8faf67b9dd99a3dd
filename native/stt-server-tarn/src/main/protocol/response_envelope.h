#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "main/protocol/request_envelope.h"
#include "main/protocol/transcription_segment.h"
#include "quorvel/common/json_reader.h"
#include "quorvel/common/json_writer.h"
#include "quorvel/common/result.h"

namespace quorvel::stt {

enum class SttEventType {
    PartialSegment,
    FinalSegment,
    Progress,
    Error,
    Cancelled,
    SessionFinished,
};

// The value's name as written in JSON ("partial_segment", ...).
const char* stt_event_type_name(SttEventType type);

struct ErrorDetail {
    std::string code;
    std::string message;

    bool operator==(const ErrorDetail&) const = default;
};

// Counters after a batch of segments.
struct SttProgress {
    uint64_t completedSegmentCount = 0;
    uint64_t queuedChunkCount = 0;
    uint64_t runningChunkCount = 0;
    uint64_t completedChunkCount = 0;
    uint64_t failedChunkCount = 0;
    std::optional<double> processedSeconds;
    std::optional<double> receivedSeconds;

    bool operator==(const SttProgress&) const = default;
};

struct SttEvent {
    SttEventType eventType = SttEventType::Progress;
    std::optional<std::string> sessionID;
    std::optional<TranscriptionSegment> segment;
    std::optional<SttProgress> progress;
    std::optional<ErrorDetail> error;

    bool operator==(const SttEvent&) const = default;
};

struct RuntimeHealth {
    std::string runtimeVersion;
    std::string backendName;
    bool backendAvailable = false;
    std::vector<std::string> issues;

    bool operator==(const RuntimeHealth&) const = default;
};

// Always written, both keys null when absent.
struct RuntimeState {
    std::optional<std::string> preparedModelIdentifier;
    std::optional<std::string> activeSessionID;

    bool operator==(const RuntimeState&) const = default;
};

// One response or event frame.
struct ResponseEnvelope {
    int32_t version = LOCAL_STT_PROTOCOL_VERSION;
    std::string id;
    bool success = true;
    std::optional<SttEvent> event;
    std::optional<RuntimeHealth> health;
    std::optional<std::vector<TranscriptionSegment>> segments;
    RuntimeState runtimeState;
    std::optional<ErrorDetail> error;

    bool operator==(const ResponseEnvelope&) const = default;
};

// ---- JSON ----------------------------------------------------------------

// Decodes a whole frame payload holding exactly one envelope. Any version
// is accepted.
common::Result<ResponseEnvelope> read_response_envelope(std::string_view payload);

// Record readers at the reader's position (object or array form; an event
// type is "name" or {"name": null}).
common::Status json_read(common::JsonReader& reader, SttEventType& out);
common::Status json_read(common::JsonReader& reader, SttEvent& out);
common::Status json_read(common::JsonReader& reader, SttProgress& out);
common::Status json_read(common::JsonReader& reader, RuntimeHealth& out);
common::Status json_read(common::JsonReader& reader, RuntimeState& out);
common::Status json_read(common::JsonReader& reader, ErrorDetail& out);
common::Status json_read(common::JsonReader& reader, ResponseEnvelope& out);

// Appends the compact JSON of the envelope: keys in declaration order,
// absent optional members left out, runtimeState's two keys always written.
void write_response_envelope(const ResponseEnvelope& envelope, std::string& out);
// Writes the "error" key and its object.
void write_error_field(common::JsonWriter& writer, const ErrorDetail& error);

// Envelope builders. `state` is the server's state of the moment.
ResponseEnvelope new_ok_response(const std::string& id, const RuntimeState& state);
ResponseEnvelope new_health_response(const std::string& id, const RuntimeState& state,
                                     RuntimeHealth health);
ResponseEnvelope new_segments_response(const std::string& id, const RuntimeState& state,
                                       std::vector<TranscriptionSegment> segments);
ResponseEnvelope new_error_response(const std::string& id, const RuntimeState& state,
                                    std::string code, std::string message);
ResponseEnvelope new_event_envelope(const std::string& id, const RuntimeState& state,
                                    SttEvent event);

}  // namespace quorvel::stt

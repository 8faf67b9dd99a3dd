#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/protocol/native_host_request.h"
#include "quorvel/common/json_reader.h"
#include "quorvel/common/result.h"

namespace quorvel::host {

// The only protocol version the host speaks with its server children.
inline constexpr int32_t LOCAL_STT_PROTOCOL_VERSION = 4;

// One request as the host writes it; members in written order, a member
// without a value is left out.
struct LocalSTTRequest {
    int32_t version = LOCAL_STT_PROTOCOL_VERSION;
    std::string id;
    std::string command;
    std::optional<std::string> sessionID;
    std::optional<CaptureTranscriptionConfiguration> configuration;
    std::optional<std::string> filePath;
    std::optional<std::vector<float>> pcmSamples;
    std::optional<double> sampleRate;
    std::optional<bool> isPreview;
    std::optional<double> chunkStartTimeSeconds;
};

struct LocalSTTSegment {
    std::string id;
    std::string text;
    std::optional<std::string> chunkID;
    std::optional<std::string> sessionID;
    std::optional<std::string> eventType;
    std::optional<std::string> retryState;
    bool isPreview = false;
    double startTimeSeconds = 0.0;
    double endTimeSeconds = 0.0;
};

struct LocalSTTError {
    std::string code;
    std::string message;
};

// `sessionID` and `error` tell the host when recognition for one of its
// sessions failed between requests.
struct LocalSTTEvent {
    std::string eventType;
    std::optional<LocalSTTSegment> segment;
    std::optional<std::string> sessionID;
    std::optional<LocalSTTError> error;
};

// One frame of the server as the host reads it; everything else the server
// writes (runtime state, health, progress) is skipped.
struct LocalSTTResponse {
    int32_t version = 0;
    std::string id;
    bool success = false;
    std::optional<LocalSTTEvent> event;
    std::optional<std::vector<LocalSTTSegment>> segments;
    std::optional<LocalSTTError> error;
};

// A request of `command` about one server session, every other member left
// out for the caller to fill.
LocalSTTRequest session_request(std::string id, std::string command, std::string_view session_id);

// Appends the request as compact JSON.
void write_local_stt_request(std::string& out, const LocalSTTRequest& request);

// The host's samples as the request carries them: each 16-bit sample divided
// by 32768, which is exact.
std::vector<float> pcm16_to_request_samples(std::span<const int16_t> samples);

common::Status json_read(common::JsonReader& reader, LocalSTTSegment& out);
common::Status json_read(common::JsonReader& reader, LocalSTTEvent& out);
common::Status json_read(common::JsonReader& reader, LocalSTTError& out);
common::Status json_read(common::JsonReader& reader, LocalSTTResponse& out);

// Decodes one payload holding exactly one response (white space around it
// allowed); the error is the reader's message with its position.
common::Result<LocalSTTResponse> read_local_stt_response(std::string_view payload);

}  // namespace quorvel::host

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "main/protocol/transcription_configuration.h"
#include "quorvel/common/json_reader.h"
#include "quorvel/common/result.h"

namespace quorvel::stt {

inline constexpr int32_t LOCAL_STT_PROTOCOL_VERSION = 4;

// One request read from a frame.
struct RequestEnvelope {
    int32_t version = 0;
    std::string id;
    std::string command;
    std::optional<std::string> sessionID;
    std::optional<TranscriptionConfiguration> configuration;
    std::optional<std::string> filePath;
    std::optional<std::vector<float>> pcmSamples;
    std::optional<double> sampleRate;
    std::optional<bool> isPreview;
    std::optional<double> chunkStartTimeSeconds;

    bool operator==(const RequestEnvelope&) const = default;
};

// Decodes a whole frame payload: exactly one request (object, or array of
// all ten members), white space around it allowed. Errors carry the JSON
// reader's message with line and column.
common::Result<RequestEnvelope> read_request_envelope(std::string_view payload);

// Record reading at the reader's position.
common::Status json_read(common::JsonReader& reader, RequestEnvelope& out);

}  // namespace quorvel::stt

/*
 * Holds one request as plain data: a few fixed fields, and optional ones that tell an absent value
 * from an empty or false one.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "main/transcription_configuration.h"

namespace quorvel::stt {

inline constexpr int32_t LOCAL_STT_PROTOCOL_VERSION = 4;

// One request read from a frame.
struct RequestEnvelope {
    // Starts at zero, not at LOCAL_STT_PROTOCOL_VERSION, so it has to be set explicitly.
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

    // Samples are compared as floats, so an envelope containing a NaN is not equal to itself.
    bool operator==(const RequestEnvelope&) const = default;
};

}  // namespace quorvel::stt

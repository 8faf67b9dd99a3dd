#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "quorvel/common/json_reader.h"
#include "quorvel/common/result.h"

namespace quorvel::host {

// The application's commands, in the order their names are listed in
// "unknown variant" errors.
enum class NativeHostCommand {
    Capabilities,
    AudioLevel,
    DrainLiveTranscript,
    StartSession,
    StopSession,
    Shutdown,
};

// The wire name of a command ("startSession").
std::string_view native_host_command_name(NativeHostCommand command);

// Recognition settings the application chooses; forwarded to the
// speech-to-text server as the configuration of its requests.
struct CaptureTranscriptionConfiguration {
    std::string modelIdentifier;
    std::string modelPath;
    bool emitPreviewSegments = true;
    std::string speakerLabelingMode = "local";
    std::string language = "auto:ko,en";
    double chunkDurationSeconds = 20.0;
    double previewBacklogSeconds = 45.0;
    std::optional<std::string> initialPrompt;

    bool operator==(const CaptureTranscriptionConfiguration&) const = default;
};

// Device choices of startSession: "default", a device name or UID, or none.
struct AudioConfiguration {
    std::optional<std::string> microphoneDeviceId;
    std::optional<std::string> systemAudioDeviceId;

    bool operator==(const AudioConfiguration&) const = default;
};

// One request line of the application.
struct NativeHostRequest {
    std::string id;
    NativeHostCommand command = NativeHostCommand::Capabilities;
    std::optional<std::string> title;
    std::optional<std::string> startedAt;
    std::optional<std::string> targetDirectory;
    std::optional<CaptureTranscriptionConfiguration> transcriptionConfiguration;
    std::optional<AudioConfiguration> audioConfiguration;
    bool resume = false;

    bool operator==(const NativeHostRequest&) const = default;
};

// Decodes one request line (already trimmed): exactly one request, as an
// object or an array of its members. Errors carry the reader's message and
// position ("... at line 1 column 12").
common::Result<NativeHostRequest> read_native_host_request(std::string_view text);

// Record reading at the reader's position, for nesting and tests.
common::Status json_read(common::JsonReader& reader, NativeHostCommand& out);
common::Status json_read(common::JsonReader& reader, CaptureTranscriptionConfiguration& out);
common::Status json_read(common::JsonReader& reader, AudioConfiguration& out);
common::Status json_read(common::JsonReader& reader, NativeHostRequest& out);

}  // namespace quorvel::host

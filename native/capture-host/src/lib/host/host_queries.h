#pragma once

#include <optional>

#include "lib/protocol/host_capabilities.h"
#include "lib/protocol/native_host_request.h"
#include "lib/session/active_session.h"

namespace quorvel::host {

inline constexpr const char* HOST_AGENT_VERSION = "tarn-coreaudio-host-v1";
inline constexpr float AUDIO_LEVEL_FULL_SCALE = 32767.0f;

inline constexpr const char* NO_MODEL_SELECTED_ISSUE = "No installed local STT model is selected.";
inline constexpr const char* MODEL_MISSING_TEXT =
    "The selected local STT model is missing from disk.";

// Whether the file system can report status for `path`, following links. A
// path holding a NUL byte cannot name anything.
bool model_path_has_status(const std::string& path);

// What the capabilities command answers: model issues from `configuration`
// only, the microphone and output lists read fresh from the platform.
HostCapabilities collect_host_capabilities(
    const std::optional<CaptureTranscriptionConfiguration>& configuration);

// The microphone list: the default entry, then one entry per distinct name.
std::vector<AudioDeviceOption> list_microphone_inputs();

// The output list: the default entry, then the decoded platform list with
// repeated ids dropped; only the default entry when the list cannot be read.
std::vector<AudioDeviceOption> list_system_audio_outputs();

// Reads and resets both peaks of the session; 0 without one.
float read_audio_level(std::optional<ActiveSession>& session);

}  // namespace quorvel::host

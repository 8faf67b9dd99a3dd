#pragma once

#include <optional>
#include <string>

#include "main/protocol/response_envelope.h"
#include "main/protocol/transcription_configuration.h"

namespace quorvel::stt {

// Whether the selected model and the Silero model exist on disk.
RuntimeHealth runtime_health(const std::optional<TranscriptionConfiguration>& configuration,
                             const std::optional<std::string>& silero_model_path);

// The health issues joined by single spaces, or nothing when there are none.
std::optional<std::string> runtime_issues_error(
    const TranscriptionConfiguration& configuration,
    const std::optional<std::string>& silero_model_path);

}  // namespace quorvel::stt

#pragma once

#include <functional>
#include <memory>
#include <string>

#include "main/speech_probability_source.h"
#include "quorvel/common/result.h"

namespace quorvel::stt {

// Loads a fresh detector for a new streaming session from a model path.
// Injected so that sessions can be tested without a model file.
using SessionDetectorLoader =
    std::function<common::Result<std::unique_ptr<SpeechProbabilitySource>>(const std::string&)>;

// The production loader: a Silero model read from `path`.
common::Result<std::unique_ptr<SpeechProbabilitySource>> load_session_detector(
    const std::string& path);

}  // namespace quorvel::stt

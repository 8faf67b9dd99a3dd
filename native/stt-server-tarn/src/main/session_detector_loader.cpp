/*
 * Loads the Silero model and returns it as the interface sessions use, passing a load error on to
 * the caller.
 */
#include "main/session_detector_loader.h"

#include "main/silero_vad.h"

namespace quorvel::stt {

common::Result<std::unique_ptr<SpeechProbabilitySource>> load_session_detector(
    const std::string& path) {
    auto loaded = load_silero_vad(path);
    if (!loaded.ok()) return std::move(loaded).error();
    return std::unique_ptr<SpeechProbabilitySource>(std::move(loaded).value());
}

}  // namespace quorvel::stt

/*
 * Loads models on first use and hands out borrowed pointers to them, while the cache keeps
 * ownership. A pointer stays usable only as long as its cache entry does. A failed load inserts
 * nothing, so the next call for that path tries again.
 */
#include "main/transcription_runtime.h"

#include "main/silero_vad.h"

namespace quorvel::stt {

common::Result<whisper_context*> whisper_context_for(WhisperContextCache& cache,
                                                     const std::string& modelPath) {
    if (auto found = cache.find(modelPath); found != cache.end()) return found->second.get();
    auto loaded = load_whisper_context(modelPath);
    if (!loaded.ok()) {
        return std::move(loaded).error().context("failed to load whisper model at " + modelPath);
    }
    // The raw pointer is taken before the move, because the next line hands ownership to the
    // cache.
    whisper_context* context = loaded->get();
    cache.emplace(modelPath, std::move(loaded).value());
    return context;
}

common::Result<SpeechProbabilitySource*> speech_detector_for(SpeechDetectorCache& cache,
                                                             const std::string& vadModelPath) {
    if (auto found = cache.find(vadModelPath); found != cache.end()) return found->second.get();
    auto loaded = load_silero_vad(vadModelPath);
    if (!loaded.ok()) {
        return std::move(loaded).error().context("failed to load Silero ONNX VAD model at " +
                                                 vadModelPath);
    }
    // Same order as above: read the pointer first, then give the detector away.
    SpeechProbabilitySource* detector = loaded->get();
    cache.emplace(vadModelPath, std::move(loaded).value());
    return detector;
}

}  // namespace quorvel::stt

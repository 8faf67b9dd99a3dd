#include "main/recognition/transcription_runtime.h"


namespace quorvel::stt {

common::Result<whisper_context*> whisper_context_for(WhisperContextCache& cache,
                                                     const std::string& modelPath) {
    if (auto found = cache.find(modelPath); found != cache.end()) return found->second.get();
    auto loaded = load_whisper_context(modelPath);
    if (!loaded.ok()) {
        return std::move(loaded).error().context("failed to load whisper model at " + modelPath);
    }
    whisper_context* context = loaded->get();
    cache.emplace(modelPath, std::move(loaded).value());
    return context;
}

}  // namespace quorvel::stt

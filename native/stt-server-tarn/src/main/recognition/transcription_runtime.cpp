/*
 * Looks up a whisper context by its path text and loads it at the first request, so later calls
 * with the same text share one context.
 */
#include "main/recognition/transcription_runtime.h"

namespace quorvel::stt {

common::Result<whisper_context*> whisper_context_for(WhisperContextCache& cache,
                                                     const std::string& model_path) {
    if (auto found = cache.find(model_path); found != cache.end()) return found->second.get();
    auto loaded = load_whisper_context(model_path);
    if (!loaded.ok()) {
        return std::move(loaded).error().context("failed to load whisper model at " + model_path);
    }
    // Taken before the owning pointer moves into the map; it stays valid as long as the entry
    // does.
    whisper_context* context = loaded->get();
    cache.emplace(model_path, std::move(loaded).value());
    return context;
}

}  // namespace quorvel::stt

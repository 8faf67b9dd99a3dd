#include "main/recognition/whisper_recognition.h"

#include <whisper.h>

#include <algorithm>
#include <string>

#include "main/recognition/prompt_echo.h"
#include "quorvel/common/unicode_text.h"
#include "quorvel/common/uuid.h"
#include "main/recognition/whisper_prompt.h"

namespace quorvel::stt {

std::optional<TranscriptionSegment> make_transcription_segment(std::string_view rawText, int64_t t0,
                                                               int64_t t1, double absStartSeconds,
                                                               bool isPreview) {
    const std::string decoded = common::decode_utf8_lossy(rawText);
    const std::string_view text = common::trim_unicode_whitespace(decoded);
    if (text.empty()) return std::nullopt;

    TranscriptionSegment segment;
    segment.id = common::new_uuid_v4();
    segment.startTimeSeconds = absStartSeconds + static_cast<double>(t0) / 100.0;
    segment.endTimeSeconds = absStartSeconds + static_cast<double>(t1) / 100.0;
    segment.text = std::string(text);
    segment.isPreview = isPreview;
    return segment;
}

whisper_full_params recognition_whisper_params(const char* language, const char* initialPrompt) {
    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.greedy.best_of = 5;
    params.print_special = false;
    params.print_progress = false;
    params.print_realtime = false;
    params.print_timestamps = false;
    params.language = language;
    params.detect_language = false;
    params.initial_prompt = initialPrompt;
    return params;
}

common::Result<std::vector<TranscriptionSegment>> recognize_speech_piece(
    whisper_context* context, std::span<const float> pieceSamples, double absStartSeconds,
    const TranscriptionConfiguration& configuration, const LanguageCandidates& candidates,
    bool isPreview, RollingPromptContext& rollingContext) {
    QUORVEL_ASSIGN_OR_RETURN(
        const std::string language,
        choose_piece_language(context, pieceSamples, candidates, configuration.language));

    drop_stale_rolling_context(rollingContext, absStartSeconds);
    const WhisperPrompt prompt = build_whisper_prompt(
        candidates, language, configuration.initialPrompt, rollingContext.text);

    if (language.find('\0') != std::string::npos) {
        return common::Error("language contains a null byte");
    }
    std::optional<std::string> initialPrompt = prompt.prompt;
    if (initialPrompt) std::erase(*initialPrompt, '\0');

    const whisper_full_params params = recognition_whisper_params(
        language.c_str(), initialPrompt ? initialPrompt->c_str() : nullptr);

    const int code =
        whisper_full(context, params, pieceSamples.data(), static_cast<int>(pieceSamples.size()));
    if (code != 0) return common::Error("whisper.cpp failed with code " + std::to_string(code));

    std::vector<TranscriptionSegment> segments;
    const int count = whisper_full_n_segments(context);
    for (int i = 0; i < count; ++i) {
        const char* text = whisper_full_get_segment_text(context, i);
        if (text == nullptr) {
            return common::Error("whisper.cpp returned null text for segment " + std::to_string(i));
        }
        auto segment = make_transcription_segment(text, whisper_full_get_segment_t0(context, i),
                                                  whisper_full_get_segment_t1(context, i),
                                                  absStartSeconds, isPreview);
        if (segment) segments.push_back(std::move(*segment));
    }

    std::erase_if(segments, [&](const TranscriptionSegment& segment) {
        return is_prompt_echo(segment.text, prompt.basePrompt);
    });
    update_rolling_context(rollingContext, absStartSeconds, pieceSamples.size(), segments);
    return segments;
}

}  // namespace quorvel::stt

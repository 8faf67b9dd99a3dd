/*
 * Turns one piece of speech into transcript segments with whisper.cpp. The language is chosen
 * first, since the prompt depends on it; the prompt then joins the base text with the rolling
 * context left by earlier pieces. After the library has run, its segments are cleaned, prompt
 * echoes are removed, and the remainder updates the rolling context for the next piece. The
 * caller's context and rolling state are both changed along the way, so the order of calls
 * matters.
 */
#include "main/recognition/whisper_recognition.h"

#include <whisper.h>

#include <algorithm>
#include <string>

#include "main/recognition/prompt_echo.h"
#include "main/recognition/recognition_threads.h"
#include "main/recognition/whisper_prompt.h"
#include "quorvel/common/unicode_text.h"
#include "quorvel/common/uuid.h"

namespace quorvel::stt {

std::optional<TranscriptionSegment> make_transcription_segment(std::string_view raw_text,
                                                               int64_t t0, int64_t t1,
                                                               double abs_start_seconds,
                                                               double piece_seconds,
                                                               bool is_preview) {
    const std::string decoded = common::decode_utf8_lossy(raw_text);
    // A view into the decoded string, which must therefore outlive it; the segment takes its own
    // copy below.
    const std::string_view text = common::trim_unicode_whitespace(decoded);
    if (text.empty()) return std::nullopt;

    TranscriptionSegment segment;
    segment.id = common::new_uuid_v4();
    // The library's window is padded to 30 s, and its times can run past
    // the audio it was given; they are kept within the piece.
    const double piece_end = abs_start_seconds + piece_seconds;
    // For a piece at 3.5 s lasting 11 s, t0 = 36 gives 3.5 + 0.36 = 3.86, while t0 = 1200 gives
    // 15.5 and is cut to 14.5.
    segment.startTimeSeconds = std::clamp(abs_start_seconds + static_cast<double>(t0) / 100.0,
                                          abs_start_seconds, piece_end);
    // The lower bound is the start already clamped, not the piece's start. In the same piece, t0 =
    // 800 and t1 = 700 give a start of 11.5 and an end of 10.5, which is raised to 11.5.
    segment.endTimeSeconds = std::clamp(abs_start_seconds + static_cast<double>(t1) / 100.0,
                                        segment.startTimeSeconds, piece_end);
    segment.text = std::string(text);
    segment.isPreview = is_preview;
    return segment;
}

whisper_full_params recognition_whisper_params(const char* language, const char* initial_prompt) {
    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.greedy.best_of = 5;
    params.print_special = false;
    params.print_progress = false;
    params.print_realtime = false;
    params.print_timestamps = false;
    params.language = language;
    // When this is set, whisper_full stops after detecting the language and transcribes nothing.
    params.detect_language = false;
    params.initial_prompt = initial_prompt;
    // The library's own thread count, within the CPUs this process may use.
    params.n_threads = recognition_threads(params.n_threads);
    return params;
}

common::Result<std::vector<TranscriptionSegment>> recognize_speech_piece(
    whisper_context* context, std::span<const float> piece_samples, double abs_start_seconds,
    const TranscriptionConfiguration& configuration, const LanguageCandidates& candidates,
    bool is_preview, RollingPromptContext& rolling_context) {
    QUORVEL_ASSIGN_OR_RETURN(
        const std::string language,
        choose_piece_language(context, piece_samples, candidates, configuration.language));

    // Must come before the prompt is built, or stale text would still be passed to the library.
    drop_stale_rolling_context(rolling_context, abs_start_seconds);
    const WhisperPrompt prompt = build_whisper_prompt(
        candidates, language, configuration.initialPrompt, rolling_context.text);

    // The library takes a C string and would read only the part before the null, silently using
    // another language value.
    if (language.find('\0') != std::string::npos) {
        return common::Error("language contains a null byte");
    }
    // A copy, so that the null bytes can be erased: the C string would otherwise end at the first
    // one and lose the rest of the prompt. It also keeps the text alive through whisper_full, as
    // params holds only pointers.
    std::optional<std::string> initial_prompt = prompt.prompt;
    if (initial_prompt) std::erase(*initial_prompt, '\0');

    const whisper_full_params params = recognition_whisper_params(
        language.c_str(), initial_prompt ? initial_prompt->c_str() : nullptr);

    const int code =
        whisper_full(context, params, piece_samples.data(), static_cast<int>(piece_samples.size()));
    // Returning here, or on null text below, skips the update at the end, so a failed piece adds
    // nothing to the rolling context.
    if (code != 0) return common::Error("whisper.cpp failed with code " + std::to_string(code));

    const double piece_seconds =
        static_cast<double>(piece_samples.size()) / static_cast<double>(WHISPER_SAMPLE_RATE);
    std::vector<TranscriptionSegment> segments;
    const int count = whisper_full_n_segments(context);
    for (int i = 0; i < count; ++i) {
        const char* text = whisper_full_get_segment_text(context, i);
        if (text == nullptr) {
            return common::Error("whisper.cpp returned null text for segment " + std::to_string(i));
        }
        auto segment = make_transcription_segment(text, whisper_full_get_segment_t0(context, i),
                                                  whisper_full_get_segment_t1(context, i),
                                                  abs_start_seconds, piece_seconds, is_preview);
        if (segment) segments.push_back(std::move(*segment));
    }

    // Runs before the update below, so that an echoed prompt is not fed back through the rolling
    // context. Segments are compared with the base prompt alone, not with the context text.
    std::erase_if(segments, [&](const TranscriptionSegment& segment) {
        return is_prompt_echo(segment.text, prompt.base_prompt);
    });
    update_rolling_context(rolling_context, abs_start_seconds, piece_samples.size(), segments);
    return segments;
}

}  // namespace quorvel::stt

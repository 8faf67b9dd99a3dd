/*
 * Transcribes a whole buffer by finding its speech pieces and recognising them one after another.
 * The pieces share one whisper context and one rolling prompt context, so what is recognised in
 * one can prompt the next, and they must be handled in sequence. The segments are gathered in the
 * order of the pieces.
 */
#include "main/recognition/whisper_transcription.h"

#include "main/recognition/language_choice.h"
#include "main/recognition/whisper_exceptions.h"
#include "main/recognition/whisper_recognition.h"
#include "main/voice_activity/speech_segmentation.h"

namespace quorvel::stt {

common::Result<std::vector<TranscriptionSegment>> transcribe_with_whisper(
    std::span<const float> samples, const TranscriptionConfiguration& configuration,
    bool is_preview, const std::optional<std::string>& vad_model_path,
    WhisperContextCache& whisper_contexts, double time_offset_seconds,
    SpeechDetectorCache& vad_sessions, RollingPromptContext& prompt_context) {
    QUORVEL_ASSIGN_OR_RETURN(const std::vector<SpeechPiece> pieces,
                             find_speech_pieces(samples, configuration.chunkDurationSeconds,
                                                vad_model_path, vad_sessions));
    // A buffer without speech therefore succeeds even when modelPath names a model that cannot be
    // loaded.
    if (pieces.empty()) return std::vector<TranscriptionSegment>{};

    const LanguageCandidates candidates = parse_language_spec(configuration.language);
    QUORVEL_ASSIGN_OR_RETURN(whisper_context * context,
                             whisper_context_for(whisper_contexts, configuration.modelPath));

    std::vector<TranscriptionSegment> segments;
    for (const SpeechPiece& piece : pieces) {
        // A view into the caller's buffer, with endSample exclusive: a piece from 16000 to 48000
        // covers 32000 samples, or 2 s.
        const auto piece_samples =
            samples.subspan(piece.startSample, piece.endSample - piece.startSample);
        // An error in one piece ends the call and discards the segments gathered so far, but
        // changes already made to prompt_context remain.
        QUORVEL_ASSIGN_OR_RETURN(
            std::vector<TranscriptionSegment> recognised, catching_whisper_exceptions([&] {
                return recognize_speech_piece(
                    context, piece_samples, time_offset_seconds + piece.startSeconds, configuration,
                    candidates, is_preview, prompt_context);
            }));
        for (TranscriptionSegment& segment : recognised) segments.push_back(std::move(segment));
    }
    return segments;
}

}  // namespace quorvel::stt

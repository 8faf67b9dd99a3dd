/*
 * Runs one model job against the runtime's caches of whisper contexts and voice detectors.
 * run_transcription_job moves the job into run_job_kind, which picks a handler by the variant's
 * type; the transcribing handlers obtain 16 kHz samples and pass them to transcribe_with_whisper
 * along with the caches and a prompt context. That context is the runtime's shared one for chunks
 * that are not previewOnly and a local one otherwise, so the order in which those chunks run
 * affects their prompts.
 */
#include "main/recognition/transcription_job.h"

#include <cstdint>
#include <new>
#include <type_traits>

#include "main/audio/audio_bounds.h"
#include "main/audio/resampler.h"
#include "main/audio/wav_file_reader.h"
#include "main/audio/wav_layout.h"
#include "main/recognition/transcription_runtime.h"
#include "main/recognition/whisper_transcription.h"
#include "main/voice_activity/speech_segmentation.h"

namespace quorvel::stt {

namespace {

using common::Error;
using common::Result;

// The whisper context is loaded before the detector path is checked, so a missing or failing
// detector leaves that context cached for a later job.
Result<TranscriptionJobResult> prepare_model(TranscriptionRuntime& runtime,
                                             TranscriptionJob::PrepareModel job) {
    QUORVEL_TRY(whisper_context_for(runtime.whisperContexts, job.configuration.modelPath));
    if (!job.vadModelPath) return Error(SILERO_MODEL_REQUIRED_MESSAGE);
    QUORVEL_TRY(speech_detector_for(runtime.vadSessions, *job.vadModelPath));
    return TranscriptionJobResult{TranscriptionJobResult::Prepared{}};
}

TranscriptionJobResult reset_runtime(TranscriptionRuntime& runtime) {
    runtime.promptContext.clear();
    runtime.whisperContexts.clear();
    runtime.vadSessions.clear();
    return TranscriptionJobResult{TranscriptionJobResult::Reset{}};
}

Result<TranscriptionJobResult> transcribe_file(TranscriptionRuntime& runtime,
                                               TranscriptionJob::TranscribeFile job) {
    const std::string read_context = "failed to read WAV file at " + job.filePath;
    auto file = WavFile::open(job.filePath, STT_MAX_WAV_FILE_BYTES);
    if (!file.ok()) return std::move(file).error().context(read_context);
    // The header's frame count is checked against the bounds before any
    // sample is read, and sizes the one buffer of 16 kHz samples.
    auto layout = read_pcm16_wav_layout(*file);
    if (!layout.ok()) {
        // An I/O failure while the header is read is reported as a read failure; a header that was
        // read but not accepted is reported as an unsupported format.
        return std::move(layout).error().context(
            file->read_failed() ? read_context : "unsupported WAV format for local STT");
    }
    auto read = read_pcm16_wav_at_16k(*file, *layout);
    if (!read.ok()) return std::move(read).error().context(read_context);
    const std::vector<float> samples = std::move(*read);

    // Starts empty and is discarded with the job, so a file neither reads nor changes the chunks'
    // shared context.
    RollingPromptContext own_context;
    QUORVEL_ASSIGN_OR_RETURN(
        std::vector<TranscriptionSegment> segments,
        transcribe_with_whisper(samples, job.configuration, job.isPreview, job.vadModelPath,
                                runtime.whisperContexts, job.timeOffsetSeconds, runtime.vadSessions,
                                own_context));
    return TranscriptionJobResult{TranscriptionJobResult::Segments{std::move(segments)}};
}

Result<TranscriptionJobResult> transcribe_chunk(TranscriptionRuntime& runtime,
                                                TranscriptionJob::TranscribeChunk job) {
    // Written as a negation so that NaN, for which the comparison is false, is refused along with
    // zero and negative rates.
    if (!(job.sampleRate > 0.0)) return Error("invalid sample rate");
    QUORVEL_ASSIGN_OR_RETURN(const std::vector<float> samples,
                             resample_request_to_16k(job.samples, job.sampleRate));
    job.samples = {};

    // A preview must neither read nor change the context shared by the
    // chunks that make up the final transcript.
    RollingPromptContext own_context;
    RollingPromptContext& context =
        job.configuration.previewOnly ? own_context : runtime.promptContext;
    // The fixed true marks the segments as preview whatever previewOnly says; here that field just
    // chooses the context.
    QUORVEL_ASSIGN_OR_RETURN(
        std::vector<TranscriptionSegment> segments,
        transcribe_with_whisper(samples, job.configuration, true, job.vadModelPath,
                                runtime.whisperContexts, job.startSeconds, runtime.vadSessions,
                                context));
    return TranscriptionJobResult{TranscriptionJobResult::Segments{std::move(segments)}};
}

Result<TranscriptionJobResult> transcribe_streaming_chunk(TranscriptionRuntime& runtime,
                                                          TranscriptionJob::StreamingChunk chunk) {
    StreamingJob& job = chunk.job;
    RollingPromptContext own_context;
    RollingPromptContext& context =
        job.configuration.previewOnly ? own_context : runtime.promptContext;
    // The fixed false marks these segments as final even for a previewOnly chunk, whose context is
    // still its own. Nothing is resampled because the samples arrive at 16 kHz.
    QUORVEL_ASSIGN_OR_RETURN(
        std::vector<TranscriptionSegment> segments,
        transcribe_with_whisper(job.samples, job.configuration, false, chunk.vadModelPath,
                                runtime.whisperContexts, job.startSeconds, runtime.vadSessions,
                                context));
    // The IDs travel with a successful result; a failure returns just the Error, without session
    // or chunk ID.
    return TranscriptionJobResult{TranscriptionJobResult::StreamingSegments{
        std::move(job.sessionID), std::move(job.chunkID), std::move(segments)}};
}

Result<TranscriptionJobResult> run_job_kind(TranscriptionRuntime& runtime, TranscriptionJob job) {
    return std::visit(
        [&runtime](auto&& kind) -> Result<TranscriptionJobResult> {
            using Kind = std::decay_t<decltype(kind)>;
            // Each kind is compiled with its matching branch alone. The final else takes
            // StreamingChunk, so a kind added to the variant needs a branch of its own above it,
            // or the call there will not compile.
            if constexpr (std::is_same_v<Kind, TranscriptionJob::PrepareModel>) {
                return prepare_model(runtime, std::move(kind));
            } else if constexpr (std::is_same_v<Kind, TranscriptionJob::ResetRuntime>) {
                return reset_runtime(runtime);
            } else if constexpr (std::is_same_v<Kind, TranscriptionJob::TranscribeFile>) {
                return transcribe_file(runtime, std::move(kind));
            } else if constexpr (std::is_same_v<Kind, TranscriptionJob::TranscribeChunk>) {
                return transcribe_chunk(runtime, std::move(kind));
            } else {
                return transcribe_streaming_chunk(runtime, std::move(kind));
            }
        },
        std::move(job.kind));
}

}  // namespace

Result<TranscriptionJobResult> run_transcription_job(TranscriptionRuntime& runtime,
                                                     TranscriptionJob job) {
    // Memory a job cannot get is that job's failure: the runtime stays
    // usable and the next job runs.
    try {
        // Errors that the handlers return pass through unchanged, and exceptions other than
        // std::bad_alloc leave this function.
        return run_job_kind(runtime, std::move(job));
    } catch (const std::bad_alloc&) {
        return Error("not enough memory for this transcription job");
    }
}

}  // namespace quorvel::stt

#include "lib/session/session_stop.h"

#include <string>
#include <utility>
#include <vector>

#include "lib/audio/recording_export.h"
#include "lib/audio/track_mix.h"
#include "lib/echo/speaker_echo_removal.h"
#include "lib/final_transcript/source_transcript.h"
#include "lib/live/live_transcript_store.h"
#include "lib/meeting/meeting_metadata.h"
#include "lib/meeting/transcript_file.h"
#include "lib/protocol/native_host_event.h"
#include "lib/protocol/native_host_response.h"
#include "lib/resume/resumed_artifacts.h"
#include "lib/session/microphone_statistics.h"
#include "lib/speakers/source_speakers.h"
#include "lib/speakers/speaker_files.h"

namespace quorvel::host {

namespace {

inline constexpr const char* STOPPING_DETAIL = "Stopping Tarn capture and finalizing.";
inline constexpr const char* DEGRADED_DETAIL =
    "Microphone input delivered buffers, but every sample was zero. Check macOS Microphone "
    "permission for the app launching Quorvel and the selected input device.";
inline constexpr const char* FLUSHING_DETAIL = "Transcribing the remaining audio.";
inline constexpr const char* ECHO_DETAIL = "Removing speaker echo.";
inline constexpr const char* TRANSCRIBING_DETAIL = "Running local transcription.";
inline constexpr const char* LABELLING_DETAIL = "Identifying speakers.";
inline constexpr const char* COMPLETED_DETAIL = "Capture finalized.";
inline constexpr const char* LABELLING_DISABLED_MODE = "disabled";

bool live_transcribers_ended(const ActiveSession& session) {
    const auto ended = [](const std::optional<LiveTranscriberHandle>& handle) {
        return !handle || !handle->joinable() || handle->has_ended();
    };
    return ended(session.systemTranscriber) && ended(session.microphoneTranscriber);
}

// The live transcriber's handle for the source's transcript, or none when
// its queue refused live copies: its result then lacks audio the track
// holds, so the thread is joined, its result dropped, and the saved track
// transcribed instead.
std::optional<LiveTranscriberHandle> complete_live_transcriber(
    std::optional<LiveTranscriberHandle> handle, const CaptureCounters* counters,
    std::string_view source, const StderrLineWriter& host_stderr) {
    const uint64_t dropped = counters ? counters->dropped_live_copies.load() : 0;
    if (!handle || dropped == 0) return handle;
    (void)handle->join();
    host_stderr.write_line(HOST_STDERR_PREFIX,
                           "live " + std::string(source) + " transcription missed " +
                               std::to_string(dropped) + " blocks; falling back to saved track");
    return std::nullopt;
}

void strip_speakers(std::vector<TranscriptSegment>& segments) {
    for (TranscriptSegment& segment : segments) {
        segment.source.reset();
        segment.speakerId.reset();
        segment.speakerLabel.reset();
    }
}

// Steps 2 to 19; the caller owns the session and releases what is left of
// it whatever this returns.
common::Status finalize_session(ActiveSession& session, HostOutput& output,
                                const StderrLineWriter& host_stderr) {
    QUORVEL_TRY(emit_state_changed(output, "stopping", STOPPING_DETAIL));

    QUORVEL_ASSIGN_OR_RETURN(const SystemCaptureCounts system_counts,
                             stop_system_audio_capture(session.system));
    QUORVEL_TRY(stop_microphone_stream_and_finish_track(session.microphone));

    const MicrophoneStatistics statistics = measure_microphone_track(session.microphone.trackPath);
    const CaptureCounters& counters = *session.microphone.counters;
    host_stderr.write_line(HOST_STDERR_PREFIX, format_microphone_stats_line(
                                                   session.microphone, counters.bufferCount.load(),
                                                   counters.sampleCount.load(), statistics));
    CaptureMetrics metrics;
    metrics.audioBufferCount = system_counts.audioBufferCount;
    metrics.audioSampleCount = system_counts.audioSampleCount;
    metrics.microphoneBufferCount = counters.bufferCount.load();
    metrics.microphoneSampleCount = counters.sampleCount.load();
    metrics.microphoneSampleRate = session.microphone.sampleRate;
    metrics.microphoneChannels = session.microphone.channels;
    metrics.microphoneDeviceName = session.microphone.deviceName;
    metrics.microphoneSampleFormat = session.microphone.sampleFormat;
    metrics.microphonePeakAmplitude = statistics.peak;
    metrics.microphoneRmsAmplitude = statistics.rms;
    metrics.microphoneNonzeroSampleCount = statistics.nonzero;

    if (statistics.peak == 0 && statistics.nonzero == 0 && metrics.microphoneSampleCount > 0) {
        QUORVEL_TRY(emit_state_changed(output, "degraded", DEGRADED_DETAIL));
    }

    QUORVEL_TRY(emit_state_changed(output, "finalizing", FLUSHING_DETAIL));
    if (session.liveStore.store) {
        QUORVEL_TRY(flush_live_transcript(*session.liveStore.store, output,
                                          [&session] { return live_transcribers_ended(session); }));
    }

    QUORVEL_TRY(emit_state_changed(output, "finalizing", ECHO_DETAIL));
    const bool echo_removed = remove_speaker_echo(session, host_stderr);

    const ArtifactPaths& paths = session.paths;
    QUORVEL_TRY(
        mix_tracks_to_capture_wav(paths.systemTrack, paths.microphoneTrack, paths.captureMix));
    if (!session.resume) QUORVEL_TRY(export_recording_mp3(paths.captureMix, paths.recording));

    QUORVEL_TRY(emit_state_changed(output, "finalizing", TRANSCRIBING_DETAIL));

    std::optional<LiveTranscriberHandle> microphone_live = complete_live_transcriber(
        std::move(session.microphoneTranscriber), session.microphone.counters.get(),
        MICROPHONE_SOURCE, host_stderr);
    session.microphoneTranscriber.reset();
    common::Result<std::vector<TranscriptSegment>> microphone_transcript =
        finish_source_transcript(session, std::move(microphone_live), MICROPHONE_SOURCE,
                                 paths.microphoneTrack, output, host_stderr);
    if (echo_removed) {
        common::Result<std::vector<TranscriptSegment>> echo_free =
            transcribe_echo_free_microphone(session, output, host_stderr);
        if (echo_free.ok()) {
            microphone_transcript = std::move(echo_free);
        } else {
            host_stderr.write_line(HOST_STDERR_PREFIX, "echo-free transcription failed: " +
                                                           echo_free.error().chain_text());
        }
    }
    if (!microphone_transcript.ok()) return std::move(microphone_transcript).error();
    std::vector<TranscriptSegment> microphone_segments =
        label_microphone_segments(std::move(microphone_transcript).value());

    std::optional<LiveTranscriberHandle> system_live = complete_live_transcriber(
        std::move(session.systemTranscriber),
        session.system.tapContext ? session.system.tapContext->state.counters.get() : nullptr,
        SYSTEM_SOURCE, host_stderr);
    session.systemTranscriber.reset();
    QUORVEL_ASSIGN_OR_RETURN(
        std::vector<TranscriptSegment> system_transcript,
        finish_source_transcript(session, std::move(system_live), SYSTEM_SOURCE, paths.systemTrack,
                                 output, host_stderr));
    std::vector<TranscriptSegment> system_segments =
        label_system_segments(std::move(system_transcript));

    const bool labelling_disabled =
        session.transcription.speakerLabelingMode == LABELLING_DISABLED_MODE;
    if (!labelling_disabled) {
        QUORVEL_TRY(emit_state_changed(output, "finalizing", LABELLING_DETAIL));
    }

    std::vector<TranscriptSegment> transcript =
        merge_source_segments(microphone_segments, system_segments);
    if (labelling_disabled) strip_speakers(transcript);

    uint64_t segment_count = transcript.size();
    if (session.resume) {
        QUORVEL_ASSIGN_OR_RETURN(
            segment_count,
            finalize_resumed_artifacts(paths, *session.resume, transcript, labelling_disabled));
    } else {
        QUORVEL_TRY(write_transcript_jsonl(paths.transcript, transcript));
        QUORVEL_TRY(write_speaker_segments_jsonl(
            paths.speakerSegments,
            labelling_disabled ? std::vector<TranscriptSegment>{} : transcript));
        QUORVEL_TRY(write_speaker_map(paths.speakerMap, labelling_disabled));
    }

    QUORVEL_TRY(write_final_metadata(session.title, session.startedAt, session.transcription,
                                     paths.metadata, session.resume.has_value(), metrics,
                                     segment_count, labelling_disabled));

    NativeHostEvent finished;
    finished.kind = "finished";
    finished.metrics = metrics;
    QUORVEL_TRY(write_host_event(output, finished));
    QUORVEL_TRY(emit_state_changed(output, "completed", COMPLETED_DETAIL));
    return common::Ok{};
}

}  // namespace

common::Status stop_and_finalize_session(std::optional<ActiveSession>& slot,
                                         const NativeHostRequest& request, HostOutput& output,
                                         const StderrLineWriter& host_stderr) {
    if (!slot)
        return write_host_response(output, make_failure_response(request, NO_ACTIVE_SESSION_TEXT));
    std::optional<ActiveSession> session(std::move(*slot));
    slot.reset();

    const common::Status finalized = finalize_session(*session, output, host_stderr);
    if (!finalized.ok()) {
        release_active_session(session);
        return finalized;
    }
    NativeHostResponse response;
    response.id = request.id;
    response.ok = true;
    common::Status answered = write_host_response(output, std::move(response));
    release_active_session(session);
    return answered;
}

}  // namespace quorvel::host

#include "lib/session/session_stop.h"

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "lib/audio/recording_export.h"
#include "lib/audio/track_mix.h"
#include "lib/echo/speaker_echo_removal.h"
#include "lib/final_transcript/source_transcript.h"
#include "lib/live/live_transcript_store.h"
#include "lib/protocol/native_host_event.h"
#include "lib/protocol/native_host_response.h"
#include "lib/session/final_meeting_files.h"
#include "lib/session/microphone_statistics.h"
#include "lib/session/stop_failures.h"
#include "lib/speakers/source_speakers.h"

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

void strip_speakers(std::vector<TranscriptSegment>& segments) {
    for (TranscriptSegment& segment : segments) {
        segment.source.reset();
        segment.speakerId.reset();
        segment.speakerLabel.reset();
    }
}

// The capture metrics of the stopped recorders, with the figures of the
// finished microphone track; logs the microphone stats line.
CaptureMetrics measure_capture_metrics(const MicrophoneCapture& microphone,
                                       const SystemCaptureCounts& system_counts,
                                       const StderrLineWriter& host_stderr) {
    const MicrophoneStatistics statistics = measure_microphone_track(microphone.trackPath);
    const CaptureCounters& counters = *microphone.counters;
    host_stderr.write_line(HOST_STDERR_PREFIX,
                           format_microphone_stats_line(microphone, counters.bufferCount.load(),
                                                        counters.sampleCount.load(), statistics));
    CaptureMetrics metrics;
    metrics.audioBufferCount = system_counts.audioBufferCount;
    metrics.audioSampleCount = system_counts.audioSampleCount;
    metrics.audioFailedWriteSampleCount = system_counts.failedWriteSampleCount;
    metrics.microphoneBufferCount = counters.bufferCount.load();
    metrics.microphoneSampleCount = counters.sampleCount.load();
    if (microphone.writer) {
        // The count states what the track holds, not what was delivered.
        const TrackWriteLoss loss = track_write_loss(*microphone.writer);
        metrics.microphoneSampleCount = loss.held_of(metrics.microphoneSampleCount);
        metrics.microphoneFailedWriteSampleCount = loss.failedSamples;
    }
    metrics.microphoneSampleRate = microphone.sampleRate;
    metrics.microphoneChannels = microphone.channels;
    metrics.microphoneDeviceName = microphone.deviceName;
    metrics.microphoneSampleFormat = microphone.sampleFormat;
    metrics.microphonePeakAmplitude = statistics.peak;
    metrics.microphoneRmsAmplitude = statistics.rms;
    metrics.microphoneNonzeroSampleCount = statistics.nonzero;
    return metrics;
}

// Samples arrived, but every one of them was zero.
bool microphone_was_silent(const CaptureMetrics& metrics) {
    return metrics.microphonePeakAmplitude == 0 && metrics.microphoneNonzeroSampleCount == 0 &&
           metrics.microphoneSampleCount > 0;
}

// The microphone's final segments, labelled: from its live transcriber or
// its saved track, replaced by the echo-free track's when the echo was
// removed and that transcription succeeds.
SourceTranscript complete_microphone_transcript(ActiveSession& session, bool echo_removed,
                                                HostOutput& output,
                                                const StderrLineWriter& host_stderr) {
    std::optional<LiveTranscriberHandle> live = std::move(session.microphoneTranscriber);
    session.microphoneTranscriber.reset();
    SourceTranscript transcript =
        finish_source_transcript(session, std::move(live), MICROPHONE_SOURCE,
                                 session.paths.microphoneTrack, output, host_stderr);
    if (echo_removed) {
        common::Result<std::vector<TranscriptSegment>> echo_free =
            transcribe_echo_free_microphone(session, output, host_stderr);
        if (echo_free.ok()) {
            transcript = SourceTranscript{std::move(echo_free).value(), std::nullopt};
        } else {
            host_stderr.write_line(HOST_STDERR_PREFIX, "echo-free transcription failed: " +
                                                           echo_free.error().chain_text());
        }
    }
    transcript.segments = label_microphone_segments(std::move(transcript.segments));
    return transcript;
}

// The system audio's final segments, labelled: from its live transcriber or
// its saved track.
SourceTranscript complete_system_transcript(ActiveSession& session, HostOutput& output,
                                            const StderrLineWriter& host_stderr) {
    std::optional<LiveTranscriberHandle> live = std::move(session.systemTranscriber);
    session.systemTranscriber.reset();
    SourceTranscript transcript = finish_source_transcript(
        session, std::move(live), SYSTEM_SOURCE, session.paths.systemTrack, output, host_stderr);
    transcript.segments = label_system_segments(std::move(transcript.segments));
    return transcript;
}

// The segments of a source's transcript; its failure, if any, is added.
std::vector<TranscriptSegment> segments_of(SourceTranscript transcript, StopFailures& failures) {
    if (transcript.failure) failures.add(std::move(*transcript.failure));
    return std::move(transcript.segments);
}

// Takes every event the stop would write after its first failure: a stop
// that fails ends its events there, and its answer follows its files.
class DiscardedEvents : public common::ByteWriter {
public:
    common::Result<size_t> write_some(std::span<const char> bytes) override { return bytes.size(); }
};

// Everything the stop does after taking the session; the caller owns the
// session, which ends whatever this returns.
common::Status finalize_session(ActiveSession& session, HostOutput& output,
                                const StderrLineWriter& host_stderr) {
    // 1. Announce the stop and stop both recorders, which closes the live
    // queues and finishes the track headers.
    QUORVEL_TRY(emit_state_changed(output, "stopping", STOPPING_DETAIL));
    QUORVEL_ASSIGN_OR_RETURN(const SystemCaptureCounts system_counts,
                             stop_system_audio_capture(session.system));
    QUORVEL_TRY(stop_microphone_stream_and_finish_track(session.microphone));

    // 2. Read the metrics; a microphone that delivered only zeros degrades
    // the session.
    const CaptureMetrics metrics =
        measure_capture_metrics(session.microphone, system_counts, host_stderr);
    if (microphone_was_silent(metrics)) {
        QUORVEL_TRY(emit_state_changed(output, "degraded", DEGRADED_DETAIL));
    }
    // Tracks that could not be written in full make an incomplete recording,
    // which the application learns here and the metadata keeps.
    if (const auto lost = track_write_warning(metrics)) {
        QUORVEL_TRY(emit_state_changed(output, "degraded", *lost));
    }

    // 3. Hand out the live transcript's final segments until both live
    // transcribers have ended.
    QUORVEL_TRY(emit_state_changed(output, "finalizing", FLUSHING_DETAIL));
    if (session.liveStore.store) {
        QUORVEL_TRY(flush_live_transcript(*session.liveStore.store, output,
                                          [&session] { return live_transcribers_ended(session); }));
    }

    // 4. Remove the loudspeaker echo from the microphone track.
    QUORVEL_TRY(emit_state_changed(output, "finalizing", ECHO_DETAIL));
    const bool echo_removed = remove_speaker_echo(session, host_stderr);

    // From here on, with both tracks finished, a failed mix, export,
    // transcript or file costs the meeting only what that step gives: the
    // meeting's files are written with the rest and say that the stop
    // failed, and the stop answers the first failure after them, with no
    // event past it. A failed write to the application ends the stop at
    // once.
    StopFailures failures(host_stderr);
    DiscardedEvents discarded;
    HostOutput discarded_output(discarded);
    const auto events = [&]() -> HostOutput& { return failures.any() ? discarded_output : output; };
    const auto state = [&](const char* word, const char* detail) {
        return emit_state_changed(events(), word, detail);
    };

    // 5. Mix both tracks and, for a new meeting, export the recording. A
    // resumed take whose mix failed is not joined (its tracks stay in their
    // resume files, whole), since a transcript joined without its audio
    // would not match the meeting's recording.
    const ArtifactPaths& paths = session.paths;
    bool recording_exported = false;
    if (common::Status mixed =
            mix_tracks_to_capture_wav(paths.systemTrack, paths.microphoneTrack, paths.captureMix);
        !mixed.ok()) {
        if (session.resume) return mixed;
        failures.add(std::move(mixed).error());
    } else if (!session.resume) {
        common::Status exported = export_recording_mp3(paths.captureMix, paths.recording);
        recording_exported = exported.ok();
        failures.add(std::move(exported));
    }

    // 6. Complete both sources' transcripts, the microphone's first; a
    // source whose transcript failed keeps what its live run recognised.
    QUORVEL_TRY(state("finalizing", TRANSCRIBING_DETAIL));
    const std::vector<TranscriptSegment> microphone_segments = segments_of(
        complete_microphone_transcript(session, echo_removed, events(), host_stderr), failures);
    const std::vector<TranscriptSegment> system_segments =
        segments_of(complete_system_transcript(session, events(), host_stderr), failures);

    // 7. Merge them into the meeting's transcript, without speakers when
    // labelling is off.
    const bool labelling_disabled =
        session.transcription.speakerLabelingMode == LABELLING_DISABLED_MODE;
    if (!labelling_disabled) QUORVEL_TRY(state("finalizing", LABELLING_DETAIL));
    std::vector<TranscriptSegment> transcript =
        merge_source_segments(microphone_segments, system_segments);
    if (labelling_disabled) strip_speakers(transcript);

    // 8. Write the meeting's files, then report the end; a stop with a
    // failure answers it instead.
    write_final_meeting_files(session, std::move(transcript), labelling_disabled, metrics,
                              recording_exported, failures);
    if (failures.any()) return failures.outcome();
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
    // Taken out of the slot for good: it ends when this returns, after the
    // response on success.
    ActiveSession session(std::move(*slot));
    slot.reset();

    QUORVEL_TRY(finalize_session(session, output, host_stderr));
    NativeHostResponse response;
    response.id = request.id;
    response.ok = true;
    return write_host_response(output, std::move(response));
}

}  // namespace quorvel::host

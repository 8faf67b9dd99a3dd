#include "lib/session/session_start.h"

#include <optional>
#include <string>
#include <utility>

#include "lib/host/host_queries.h"
#include "lib/live/chunk_ledger.h"
#include "lib/live/live_transcriber.h"
#include "lib/live/live_transcript_store.h"
#include "lib/meeting/meeting_directory.h"
#include "lib/meeting/meeting_folder_rollback.h"
#include "lib/meeting/meeting_metadata.h"
#include "lib/protocol/native_host_event.h"
#include "lib/protocol/native_host_response.h"
#include "lib/resume/resume_files.h"
#include "lib/resume/resumed_meeting.h"
#include "lib/resume/take_join_record.h"
#include "lib/resume/unjoined_take_record.h"
#include "quorvel/common/unicode_text.h"

namespace quorvel::host {

namespace {

inline constexpr const char* STARTING_DETAIL = "Preparing Tarn audio capture.";
inline constexpr const char* CAPTURING_DETAIL = "Tarn native capture host is live.";
inline constexpr const char* TARGET_DIRECTORY_NUL_TEXT =
    "The target directory path contains a NUL character.";
inline constexpr const char* TARGET_DIRECTORY_EMPTY_TEXT = "The target directory path is empty.";

DispatchResult refuse(const NativeHostRequest& request, HostOutput& output, const char* text) {
    QUORVEL_TRY(write_host_response(output, make_failure_response(request, text)));
    return DispatchSuccess{};
}

struct PreparedFolder {
    ArtifactPaths paths;
    // The meeting's first start when it resumes one whose metadata holds it.
    std::string startedAt;
    std::optional<ResumeInfo> resume;
};

// A new recording in the application's folder: every file the preparation
// empties, both tracks and the files of an earlier take that was never
// joined are set aside before it, so that a start that fails can put the
// earlier meeting back, and a start that succeeds leaves no take of
// another recording for its first resume to join.
common::Status set_aside_for_new_recording(MeetingFolderRollback& rollback,
                                           const ArtifactPaths& paths) {
    const ResumeFiles take = resume_files(paths.directory);
    return rollback.set_aside(
        {paths.transcript, paths.chunkLedger, paths.speakerSegments, paths.speakerMap,
         paths.recording, paths.metadata, paths.systemTrack, paths.microphoneTrack,
         take.systemTrack, take.microphoneTrack, take.base, take.captureMix, take.recording,
         unjoined_take_record_path(paths.directory)},
        {paths.note});
}

// `rollback` is set for the application's folder: what the start changes
// there, undone unless the start succeeds.
common::Result<PreparedFolder> prepare_folder(const NativeHostRequest& request,
                                              std::string_view title, std::string started_at,
                                              std::optional<MeetingFolderRollback>& rollback) {
    // The system would end the path at the NUL and work in another folder.
    if (request.targetDirectory && request.targetDirectory->find('\0') != std::string::npos)
        return common::Error(TARGET_DIRECTORY_NUL_TEXT);
    // An empty path would mean the host's working folder.
    if (request.targetDirectory && request.targetDirectory->empty())
        return common::Error(TARGET_DIRECTORY_EMPTY_TEXT);
    PreparedFolder folder;
    if (!request.targetDirectory) {
        QUORVEL_ASSIGN_OR_RETURN(folder.paths, create_meeting_directory(title, started_at));
        folder.startedAt = std::move(started_at);
        return folder;
    }
    const std::string& directory = *request.targetDirectory;
    // A take's join that was committed but not completed is finished before
    // anything else changes the folder, for a new recording as for a resume.
    QUORVEL_TRY(complete_recorded_take_join(directory));
    QUORVEL_ASSIGN_OR_RETURN(MeetingFolderRollback begun, MeetingFolderRollback::begin(directory));
    MeetingFolderRollback& undo = rollback.emplace(std::move(begun));
    if (request.resume) {
        // The earlier files stay as they are; only what the take itself
        // writes is undone.
        undo.remove_if_created(resume_files(directory).base);
        QUORVEL_ASSIGN_OR_RETURN(ResumedMeeting resumed, prepare_resumed_meeting(directory));
        if (auto first_start =
                find_metadata_started_at(load_metadata_object(resumed.paths.metadata)))
            started_at = std::move(*first_start);
        undo.remove_if_created(resumed.paths.systemTrack);
        undo.remove_if_created(resumed.paths.microphoneTrack);
        undo.note_length(resumed.paths.chunkLedger);
        folder.paths = std::move(resumed.paths);
        folder.resume = std::move(resumed.resume);
    } else {
        QUORVEL_TRY(set_aside_for_new_recording(undo, build_artifact_paths(directory)));
        QUORVEL_ASSIGN_OR_RETURN(folder.paths,
                                 prepare_meeting_directory(directory, title, started_at));
    }
    folder.startedAt = std::move(started_at);
    return folder;
}

// The start once the request passed its checks: the folder, the recorders,
// the transcribers and the installed session. Whatever it started is ended
// again when it fails, before `rollback` puts the folder back.
DispatchResult start_recording(HostState& state, const NativeHostRequest& request,
                               HostOutput& output, const std::string& title,
                               std::optional<MeetingFolderRollback>& rollback) {
    const CaptureTranscriptionConfiguration& configuration = *request.transcriptionConfiguration;
    QUORVEL_ASSIGN_OR_RETURN(PreparedFolder folder,
                             prepare_folder(request, title, *request.startedAt, rollback));
    ArtifactPaths& paths = folder.paths;
    // Live segments and ledger lines of a resumed recording carry meeting times.
    const double time_offset = folder.resume ? folder.resume->offsetSeconds : 0.0;

    NativeHostEvent prepared;
    prepared.kind = "artifactBundlePrepared";
    prepared.artifactBundle = make_artifact_bundle(paths);
    QUORVEL_TRY(write_host_event(output, prepared));
    QUORVEL_TRY(emit_state_changed(output, "starting", STARTING_DETAIL));

    QUORVEL_ASSIGN_OR_RETURN(ChunkLedger ledger, open_chunk_ledger(paths.chunkLedger, time_offset));
    auto [system_sender, system_receiver] = make_capture_queue();
    auto [microphone_sender, microphone_receiver] = make_capture_queue();

    std::optional<std::string> system_device_id;
    std::optional<std::string> microphone_device_id;
    if (request.audioConfiguration) {
        system_device_id = request.audioConfiguration->systemAudioDeviceId;
        microphone_device_id = request.audioConfiguration->microphoneDeviceId;
    }

    QUORVEL_ASSIGN_OR_RETURN(
        SystemAudioCapture system,
        start_system_audio_capture(paths.systemTrack, system_device_id, std::move(system_sender)));
    common::Result<MicrophoneCapture> microphone = start_microphone_capture(
        paths.microphoneTrack, microphone_device_id, std::move(microphone_sender));
    if (!microphone.ok()) return std::move(microphone).error();

    LiveTranscriptStoreHandle store = new_live_transcript_store(time_offset);

    ActiveSession session;
    session.title = title;
    session.startedAt = std::move(folder.startedAt);
    session.transcription = configuration;
    session.paths = std::move(paths);
    session.microphone = std::move(microphone).value();
    session.system = std::move(system);
    session.liveStore = store;
    session.resume = std::move(folder.resume);

    common::Result<LiveTranscriberHandle> system_transcriber =
        spawn_live_transcriber("system", clone_capture_transcription_configuration(configuration),
                               std::move(system_receiver), ledger, store,
                               system_track_sample_rate(session.system), state.host_stderr);
    // On a failure the half-built session ends here, stopping both recorders.
    if (!system_transcriber.ok()) return std::move(system_transcriber).error();
    session.systemTranscriber = std::move(system_transcriber).value();

    common::Result<LiveTranscriberHandle> microphone_transcriber = spawn_live_transcriber(
        "microphone", clone_capture_transcription_configuration(configuration),
        std::move(microphone_receiver), ledger, store, session.microphone.sampleRate,
        state.host_stderr);
    if (!microphone_transcriber.ok()) return std::move(microphone_transcriber).error();
    session.microphoneTranscriber = std::move(microphone_transcriber).value();
    // Both recorders run: the folder's earlier files are given up.
    if (rollback) QUORVEL_TRY(rollback->keep());

    state.session.emplace(std::move(session));
    QUORVEL_TRY(emit_state_changed(output, "capturing", CAPTURING_DETAIL));

    NativeHostResponse response;
    response.id = request.id;
    response.ok = true;
    response.payload.emplace();
    response.payload->artifactBundle = make_artifact_bundle(state.session->paths);
    QUORVEL_TRY(write_host_response(output, std::move(response)));
    return DispatchSuccess{};
}

}  // namespace

DispatchResult start_session(HostState& state, const NativeHostRequest& request,
                             HostOutput& output) {
    if (state.session) return refuse(request, output, SESSION_ALREADY_ACTIVE_TEXT);
    const std::string title(common::trim_unicode_whitespace(request.title.value_or("")));
    if (title.empty()) return refuse(request, output, TITLE_REQUIRED_TEXT);
    if (!request.startedAt) return refuse(request, output, START_DATE_REQUIRED_TEXT);
    if (!request.transcriptionConfiguration)
        return refuse(request, output, MODEL_NOT_SELECTED_TEXT);
    const std::string& model_path = request.transcriptionConfiguration->modelPath;
    if (model_path.empty() || !model_path_has_status(model_path)) {
        return refuse(request, output, MODEL_MISSING_TEXT);
    }

    std::optional<MeetingFolderRollback> rollback;
    DispatchResult started = start_recording(state, request, output, title, rollback);
    if (started.ok() || !rollback) return started;
    common::Status put_back = rollback->roll_back();
    if (put_back.ok()) return started;
    // The answer and standard error both say where the earlier files are.
    state.host_stderr.write_line(HOST_STDERR_PREFIX,
                                 "startSession failed: " + started.error().chain_text() + "; " +
                                     put_back.error().chain_text());
    return std::move(put_back).error().context(std::move(started).error().chain_text());
}

}  // namespace quorvel::host

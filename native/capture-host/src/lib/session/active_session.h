#pragma once

#include <optional>
#include <string>

#include "lib/audio/microphone_capture.h"
#include "lib/audio/system_audio_capture.h"
#include "lib/live/live_transcriber.h"
#include "lib/live/live_transcript_store.h"
#include "lib/meeting/artifact_paths.h"
#include "lib/protocol/native_host_request.h"
#include "lib/resume/resume_info.h"

namespace quorvel::host {

// Everything one running recording owns; it sits in the loop's session
// slot from the end of startSession until the stop takes it or the loop
// lets it go. The live transcript store is shared with the two live
// transcriber threads.
//
// Destroying a session lets go of it without finalizing it (no event, no
// response, no meeting file): the live transcribers' servers are killed, the
// recorders stop (which ends both live queues and finishes both track
// headers), and the transcriber threads are waited for; none of it waits on
// a server.
struct ActiveSession {
    std::optional<LiveTranscriberHandle> systemTranscriber;
    std::optional<LiveTranscriberHandle> microphoneTranscriber;
    std::string title;
    std::string startedAt;
    CaptureTranscriptionConfiguration transcription;
    ArtifactPaths paths;
    MicrophoneCapture microphone;
    SystemAudioCapture system;
    LiveTranscriptStoreHandle liveStore;
    // Set when the session continues an earlier recording in its folder.
    std::optional<ResumeInfo> resume;

    ActiveSession() = default;
    ActiveSession(ActiveSession&&) = default;
    // A session is built in place and ended whole, never assigned over.
    ActiveSession& operator=(ActiveSession&&) = delete;
    ~ActiveSession();
};

}  // namespace quorvel::host

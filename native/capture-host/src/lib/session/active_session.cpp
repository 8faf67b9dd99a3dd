#include "lib/session/active_session.h"

namespace quorvel::host {

ActiveSession::~ActiveSession() {
    // The servers go first: they are the host's own children, and a hung one
    // would hold its transcriber's last exchange, and with it the join, for
    // the server's whole silence limit. Killed, their exchanges fail at once;
    // each thread still reaps its own server before it ends.
    if (systemTranscriber) systemTranscriber->kill_server();
    if (microphoneTranscriber) microphoneTranscriber->kill_server();
    // The recorders' sending ends close the queues, so the transcribers see
    // the end of their input. They are joined rather than left running, so
    // no thread outlives the session.
    release_system_audio_capture(system);
    release_microphone_capture(microphone);
    if (systemTranscriber) (void)systemTranscriber->join();
    if (microphoneTranscriber) (void)microphoneTranscriber->join();
}

}  // namespace quorvel::host

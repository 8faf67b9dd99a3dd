#include "lib/session/active_session.h"

#include <utility>

namespace quorvel::host {

void release_active_session(std::optional<ActiveSession>& slot) {
    if (!slot) return;
    ActiveSession session = std::move(*slot);
    slot.reset();
    // The servers go first: they are the host's own children, and a hung one
    // would hold its transcriber's last exchange, and with it the join, for
    // the server's whole silence limit. Killed, their exchanges fail at once;
    // each thread still reaps its own server before it ends.
    if (session.systemTranscriber) session.systemTranscriber->kill_server();
    if (session.microphoneTranscriber) session.microphoneTranscriber->kill_server();
    // The recorders' sending ends close the queues, so the transcribers see
    // the end of their input. They are joined rather than left running, so
    // no thread outlives the session.
    release_system_audio_capture(session.system);
    release_microphone_capture(session.microphone);
    if (session.systemTranscriber) (void)session.systemTranscriber->join();
    if (session.microphoneTranscriber) (void)session.microphoneTranscriber->join();
}

}  // namespace quorvel::host

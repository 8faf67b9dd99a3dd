#include "lib/session/active_session.h"

#include <utility>

namespace quorvel::host {

void release_active_session(std::optional<ActiveSession>& slot) {
    if (!slot) return;
    ActiveSession session = std::move(*slot);
    slot.reset();
    // The recorders go first: their sending ends close the queues, so the
    // transcribers see the end of their input and can be joined. They are
    // joined rather than left running, so no thread outlives the session;
    // each ends once it has sent what it holds (or its server fails).
    release_system_audio_capture(session.system);
    release_microphone_capture(session.microphone);
    if (session.systemTranscriber) (void)session.systemTranscriber->join();
    if (session.microphoneTranscriber) (void)session.microphoneTranscriber->join();
}

}  // namespace quorvel::host

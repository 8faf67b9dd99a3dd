#include "lib/final_transcript/source_transcript.h"

namespace quorvel::host {

common::Result<std::vector<TranscriptSegment>> finish_source_transcript(
    const ActiveSession&, std::optional<LiveTranscriberHandle> live_transcriber, std::string_view,
    const std::string&, HostOutput&, const StderrLineWriter&) {
    if (live_transcriber) return live_transcriber->join();
    return common::Error("transcribing a saved track is not built yet");
}

common::Result<std::vector<TranscriptSegment>> transcribe_echo_free_microphone(
    const ActiveSession&, HostOutput&, const StderrLineWriter&) {
    return common::Error("transcribing a saved track is not built yet");
}

}  // namespace quorvel::host

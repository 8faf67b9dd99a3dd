#include "lib/final_transcript/saved_track_transcription.h"

namespace quorvel::host {

common::Result<std::vector<TranscriptSegment>> transcribe_saved_track(
    common::ByteWriter&, common::ByteReader&, const CaptureTranscriptionConfiguration&,
    const std::string&, std::string_view, HostOutput&) {
    return common::Error("transcribing a saved track is not built yet");
}

}  // namespace quorvel::host

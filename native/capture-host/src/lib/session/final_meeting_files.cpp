#include "lib/session/final_meeting_files.h"

#include "lib/meeting/meeting_metadata.h"
#include "lib/meeting/transcript_file.h"
#include "lib/resume/resumed_artifacts.h"
#include "lib/speakers/speaker_files.h"

namespace quorvel::host {

common::Status write_final_meeting_files(const ActiveSession& session,
                                         std::vector<TranscriptSegment> transcript,
                                         bool labelling_disabled, const CaptureMetrics& metrics,
                                         bool recording_exported) {
    const ArtifactPaths& paths = session.paths;
    uint64_t segment_count = transcript.size();
    if (session.resume) {
        QUORVEL_ASSIGN_OR_RETURN(
            segment_count,
            finalize_resumed_artifacts(paths, *session.resume, transcript, labelling_disabled));
        // The joined recording was exported on the way.
        recording_exported = true;
    } else {
        QUORVEL_TRY(write_transcript_jsonl(paths.transcript, transcript));
        QUORVEL_TRY(write_speaker_segments_jsonl(
            paths.speakerSegments,
            labelling_disabled ? std::vector<TranscriptSegment>{} : transcript));
        QUORVEL_TRY(write_speaker_map(paths.speakerMap, labelling_disabled));
    }
    return write_final_metadata(session.title, session.startedAt, session.transcription,
                                paths.metadata, session.resume.has_value(), metrics, segment_count,
                                labelling_disabled, recording_exported);
}

}  // namespace quorvel::host

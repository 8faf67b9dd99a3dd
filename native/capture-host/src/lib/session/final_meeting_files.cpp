/*
 * Writes what a stop leaves in the meeting folder, gathering failures instead of returning at the
 * first. A resumed session hands its transcript to finalize_resumed_artifacts, while a new one has
 * its transcript and speaker files written here. Both branches settle the segment count, and the
 * metadata comes last because it states that count, the export flag and the first failure.
 */
#include "lib/session/final_meeting_files.h"

#include <string>
#include <string_view>

#include "lib/meeting/meeting_metadata.h"
#include "lib/meeting/transcript_file.h"
#include "lib/resume/resumed_artifacts.h"
#include "lib/resume/transcript_scan.h"
#include "lib/speakers/speaker_files.h"
#include "quorvel/common/file_io.h"

namespace quorvel::host {

namespace {

// The lines transcript.jsonl holds as it stands, for a transcript whose
// writing failed part of the way; 0 when it cannot be read.
uint64_t transcript_lines_on_disk(const std::string& path) {
    auto bytes = common::read_whole_file(path);
    if (!bytes.ok()) return 0;
    return count_transcript_lines(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

// Whether the earlier metadata says recording.mp3 holds a recording: what
// stays true of it when a take's join did not replace it.
bool earlier_recording_exported(const std::string& metadata_path) {
    const MeetingMetadata earlier = load_metadata_object(metadata_path);
    const common::JsonValue* exported = earlier.find("recordingExported");
    // A missing key or a value that is not a boolean counts as not exported.
    return exported != nullptr && exported->is_bool() && exported->as_bool();
}

}  // namespace

void write_final_meeting_files(const ActiveSession& session,
                               std::vector<TranscriptSegment> transcript, bool labelling_disabled,
                               const CaptureMetrics& metrics, bool recording_exported,
                               StopFailures& failures) {
    const ArtifactPaths& paths = session.paths;
    // Stands for a new recording whose transcript is written whole; a resumed one takes the
    // finalized count, and a failed write the lines found on disk.
    uint64_t segment_count = transcript.size();
    if (session.resume) {
        FinalizedResumedTake take =
            finalize_resumed_artifacts(paths, *session.resume, transcript, labelling_disabled);
        // Has to come before the metadata is rewritten below, as the fallback reads the earlier
        // flag from that same file, and before audioJoined is moved from.
        recording_exported = take.audioJoined.ok() || earlier_recording_exported(paths.metadata);
        failures.add(std::move(take.audioJoined));
        if (take.segmentCount.ok()) {
            segment_count = *take.segmentCount;
        } else {
            failures.add(std::move(take.segmentCount).error());
            segment_count = transcript_lines_on_disk(paths.transcript);
        }
    } else {
        if (common::Status written = write_transcript_jsonl(paths.transcript, transcript);
            !written.ok()) {
            failures.add(std::move(written).error());
            segment_count = transcript_lines_on_disk(paths.transcript);
        }
        // With labelling disabled the writer still runs, on an empty list, so this take's segments
        // stay out of the file.
        failures.add(write_speaker_segments_jsonl(
            paths.speakerSegments,
            labelling_disabled ? std::vector<TranscriptSegment>{} : transcript));
        failures.add(write_speaker_map(paths.speakerMap, labelling_disabled));
    }
    // Taken before the metadata is written, so a failure of that write reaches `failures` but not
    // the metadata's own text. The named copy keeps the characters alive for the string_view
    // below.
    const std::optional<std::string> failure = failures.first_text();
    failures.add(write_final_metadata(
        session.title, session.startedAt, session.transcription, paths.metadata,
        session.resume.has_value(), metrics, segment_count, labelling_disabled, recording_exported,
        failure ? std::optional<std::string_view>(*failure) : std::nullopt));
}

}  // namespace quorvel::host

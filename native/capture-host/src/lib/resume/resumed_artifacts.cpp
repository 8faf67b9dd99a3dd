#include "lib/resume/resumed_artifacts.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <span>
#include <string_view>

#include "lib/meeting/meeting_file_read.h"
#include "lib/meeting/transcript_file.h"
#include "lib/resume/resume_files.h"
#include "lib/resume/resumed_take_join.h"
#include "lib/resume/transcript_scan.h"
#include "lib/resume/unjoined_take_record.h"
#include "lib/speakers/speaker_files.h"
#include "quorvel/common/byte_stream.h"
#include "quorvel/common/file_io.h"
#include "quorvel/common/file_write.h"
#include "quorvel/common/unique_fd.h"

namespace quorvel::host {

namespace {

// Appends `lines` to a folder file in one write, flushed, after ending a
// last line that a failed write left without its line feed. Anything but a
// regular file in its place (a link, a FIFO, a device) holds nothing of the
// meeting's and is never written through or waited on: a regular file
// holding only the lines replaces it whole.
common::Status append_to_folder_file(const std::string& path, const std::string& lines) {
    QUORVEL_ASSIGN_OR_RETURN(const bool replaced, common::replace_if_not_regular_file(path, lines));
    if (replaced) return common::Ok{};
    QUORVEL_ASSIGN_OR_RETURN(common::UniqueFd fd, common::open_regular_file_for_append(path));
    QUORVEL_TRY(common::end_partial_last_line(fd.get()));
    common::FdWriter writer(fd.get());
    QUORVEL_TRY(common::write_all(writer, std::span<const char>(lines.data(), lines.size())));
    QUORVEL_TRY(common::full_fsync(fd.get()));
    if (::close(fd.release()) != 0) return common::Error::from_errno(errno);
    return common::Ok{};
}

void give_take_ids_and_meeting_times(const ResumeInfo& resume,
                                     std::vector<TranscriptSegment>& segments) {
    for (TranscriptSegment& segment : segments) {
        segment.id = resume.takeId + "-" + segment.id;
        segment.startTimeSeconds += resume.offsetSeconds;
        segment.endTimeSeconds += resume.offsetSeconds;
    }
}

// Appends the new lines after the earlier ones and gives the number of
// earlier lines. An earlier transcript that cannot be read counts as empty;
// one past the bound is refused, since its lines could not be counted.
common::Result<uint64_t> append_transcript(const std::string& path,
                                           const std::vector<TranscriptSegment>& segments) {
    QUORVEL_ASSIGN_OR_RETURN(const std::string old_text, read_meeting_file_or_empty(path));
    std::string lines;
    append_transcript_lines(lines, segments);
    QUORVEL_TRY(append_to_folder_file(path, lines));
    return count_transcript_lines(old_text);
}

common::Status append_speaker_files(const ArtifactPaths& folder,
                                    const std::vector<TranscriptSegment>& segments) {
    std::string lines;
    for (const TranscriptSegment& segment : segments) append_speaker_segment_line(lines, segment);
    QUORVEL_TRY(append_to_folder_file(folder.speakerSegments, lines));
    return ensure_speaker_map_entries(folder.speakerMap);
}

// The take's lines after the earlier ones: the transcript, then the speaker
// lines unless labelling is off. Gives the meeting's total segment count.
common::Result<uint64_t> append_take_lines(const ArtifactPaths& folder,
                                           const std::vector<TranscriptSegment>& segments,
                                           bool labelling_disabled) {
    QUORVEL_ASSIGN_OR_RETURN(const uint64_t earlier_lines,
                             append_transcript(folder.transcript, segments));
    if (!labelling_disabled) QUORVEL_TRY(append_speaker_files(folder, segments));
    return earlier_lines + segments.size();
}

}  // namespace

FinalizedResumedTake finalize_resumed_artifacts(const ArtifactPaths& paths,
                                                const ResumeInfo& resume,
                                                std::vector<TranscriptSegment>& segments,
                                                bool labelling_disabled) {
    // The folder's own files, whatever the session's paths were pointed at.
    const ArtifactPaths folder = build_artifact_paths(paths.directory);
    const ResumeFiles files = resume_files(paths.directory);

    give_take_ids_and_meeting_times(resume, segments);
    // The take's lines move the transcript's end past the offset its audio
    // belongs at, so they go in only once resume-take.json holds that
    // offset, and before the audio: a stop that fails or is killed between
    // the two leaves the lines, and the next resume joins the audio under
    // them, at the recorded offset.
    common::Status recorded = write_unjoined_take_offset(paths.directory, resume.offsetSeconds);
    std::optional<common::Result<uint64_t>> count;
    if (recorded.ok()) count.emplace(append_take_lines(folder, segments, labelling_disabled));

    common::Status joined = join_resumed_take_audio(paths.directory, resume);
    if (!joined.ok()) {
        if (!count) return FinalizedResumedTake{std::move(joined), std::move(recorded).error()};
        return FinalizedResumedTake{std::move(joined), std::move(*count)};
    }
    // Without the record the lines could only follow the audio.
    if (!count) count.emplace(append_take_lines(folder, segments, labelling_disabled));
    remove_unjoined_take_record(paths.directory);
    for (const std::string* leftover : {&files.captureMix, &files.base}) {
        ::unlink(leftover->c_str());
    }
    return FinalizedResumedTake{common::Ok{}, std::move(*count)};
}

}  // namespace quorvel::host

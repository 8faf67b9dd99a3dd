#include "lib/resume/resumed_artifacts.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <span>
#include <string_view>

#include "lib/audio/recording_export.h"
#include "lib/audio/track_merge.h"
#include "lib/meeting/transcript_file.h"
#include "lib/resume/resume_files.h"
#include "lib/resume/transcript_scan.h"
#include "lib/speakers/speaker_files.h"
#include "quorvel/common/byte_stream.h"
#include "quorvel/common/file_io.h"
#include "quorvel/common/unique_fd.h"

namespace quorvel::host {

namespace {

common::Result<common::UniqueFd> open_for_append(const std::string& path) {
    common::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (!fd.valid()) return common::Error::from_errno(errno);
    return fd;
}

void give_take_ids_and_meeting_times(const ResumeInfo& resume,
                                     std::vector<TranscriptSegment>& segments) {
    for (TranscriptSegment& segment : segments) {
        segment.id = resume.takeId + "-" + segment.id;
        segment.startTimeSeconds += resume.offsetSeconds;
        segment.endTimeSeconds += resume.offsetSeconds;
    }
}

common::Status replace_recording(const ArtifactPaths& folder, const ResumeFiles& files) {
    QUORVEL_TRY(export_recording_mp3(folder.captureMix, files.recording));
    if (std::rename(files.recording.c_str(), folder.recording.c_str()) != 0) {
        return common::Error::from_errno(errno);
    }
    return common::fsync_parent_directory(folder.recording);
}

// Appends the new lines after the earlier ones and gives the number of
// earlier lines. The earlier text may lack its last line feed; the new
// lines must not run into it.
common::Result<uint64_t> append_transcript(const std::string& path,
                                           const std::vector<TranscriptSegment>& segments) {
    std::string old_text;
    if (auto bytes = common::read_whole_file(path); bytes.ok()) {
        old_text.assign(bytes->begin(), bytes->end());
    }
    std::string lines;
    if (!old_text.empty() && old_text.back() != '\n') lines += '\n';
    append_transcript_lines(lines, segments);

    QUORVEL_ASSIGN_OR_RETURN(common::UniqueFd fd, open_for_append(path));
    common::FdWriter writer(fd.get());
    QUORVEL_TRY(common::write_all(writer, std::span<const char>(lines.data(), lines.size())));
    QUORVEL_TRY(common::full_fsync(fd.get()));
    if (::close(fd.release()) != 0) return common::Error::from_errno(errno);
    return count_transcript_lines(old_text);
}

common::Status append_speaker_files(const ArtifactPaths& folder,
                                    const std::vector<TranscriptSegment>& segments) {
    QUORVEL_ASSIGN_OR_RETURN(common::UniqueFd fd, open_for_append(folder.speakerSegments));
    common::FdWriter writer(fd.get());
    QUORVEL_TRY(append_speaker_segment_lines(writer, segments));
    if (::close(fd.release()) != 0) return common::Error::from_errno(errno);
    return ensure_speaker_map_entries(folder.speakerMap);
}

}  // namespace

common::Result<uint64_t> finalize_resumed_artifacts(const ArtifactPaths& paths,
                                                    const ResumeInfo& resume,
                                                    std::vector<TranscriptSegment>& segments,
                                                    bool labelling_disabled) {
    // The folder's own files, whatever the session's paths were pointed at.
    const ArtifactPaths folder = build_artifact_paths(paths.directory);
    const ResumeFiles files = resume_files(paths.directory);

    give_take_ids_and_meeting_times(resume, segments);
    QUORVEL_TRY(merge_resumed_track(folder.systemTrack, files.systemTrack, folder.systemTrack,
                                    resume.offsetSeconds));
    QUORVEL_TRY(merge_resumed_track(folder.microphoneTrack, files.microphoneTrack,
                                    folder.microphoneTrack, resume.offsetSeconds));
    QUORVEL_TRY(merge_resumed_track(resume.basePath, files.captureMix, folder.captureMix,
                                    resume.offsetSeconds));
    QUORVEL_TRY(replace_recording(folder, files));
    QUORVEL_ASSIGN_OR_RETURN(const uint64_t earlier_lines,
                             append_transcript(folder.transcript, segments));
    if (!labelling_disabled) QUORVEL_TRY(append_speaker_files(folder, segments));

    for (const std::string* leftover :
         {&files.systemTrack, &files.microphoneTrack, &files.captureMix, &files.base}) {
        ::unlink(leftover->c_str());
    }
    return earlier_lines + segments.size();
}

}  // namespace quorvel::host

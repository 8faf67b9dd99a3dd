#include "lib/resume/resumed_take_join.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "lib/audio/recording_export.h"
#include "lib/audio/track_merge.h"
#include "lib/meeting/artifact_paths.h"
#include "lib/resume/resume_files.h"
#include "quorvel/common/file_io.h"

namespace quorvel::host {

common::Status join_resumed_take_audio(const std::string& directory, const ResumeInfo& resume) {
    const ArtifactPaths folder = build_artifact_paths(directory);
    const ResumeFiles files = resume_files(directory);
    const double offset = resume.offsetSeconds;

    // capture-temp.wav is only ever an export's input, never a later
    // resume's, so it may be replaced before the rest.
    QUORVEL_TRY(merge_resumed_track(resume.basePath, files.captureMix, folder.captureMix, offset));
    QUORVEL_TRY(export_recording_mp3(folder.captureMix, files.recording));
    const common::Status written = [&]() -> common::Status {
        QUORVEL_TRY(
            write_merged_track(folder.systemTrack, files.systemTrack, folder.systemTrack, offset));
        return write_merged_track(folder.microphoneTrack, files.microphoneTrack,
                                  folder.microphoneTrack, offset);
    }();
    if (!written.ok()) {
        for (const std::string& leftover :
             {merge_temporary_path(folder.systemTrack),
              merge_temporary_path(folder.microphoneTrack), files.recording}) {
            ::unlink(leftover.c_str());
        }
        return written;
    }

    QUORVEL_TRY(put_merged_track_in_place(folder.systemTrack));
    QUORVEL_TRY(put_merged_track_in_place(folder.microphoneTrack));
    if (std::rename(files.recording.c_str(), folder.recording.c_str()) != 0)
        return common::Error::from_errno(errno);
    QUORVEL_TRY(common::fsync_parent_directory(folder.recording));
    // Joined for good: a later resume must not join the take again.
    for (const std::string* joined : {&files.systemTrack, &files.microphoneTrack}) {
        if (::unlink(joined->c_str()) != 0 && errno != ENOENT)
            return common::Error::from_errno(errno);
    }
    return common::fsync_parent_directory(files.systemTrack);
}

}  // namespace quorvel::host

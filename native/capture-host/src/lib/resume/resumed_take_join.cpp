#include "lib/resume/resumed_take_join.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "lib/audio/recording_export.h"
#include "lib/audio/track_merge.h"
#include "lib/meeting/artifact_paths.h"
#include "lib/resume/resume_files.h"
#include "lib/resume/take_join_record.h"
#include "quorvel/common/file_io.h"
#include "quorvel/common/unique_fd.h"

namespace quorvel::host {

namespace {

std::string file_name(const std::string& path) {
    return std::filesystem::path(path).filename().string();
}

// Flushes a written result and gives its size for the record.
common::Result<uint64_t> flushed_size(const std::string& path) {
    QUORVEL_ASSIGN_OR_RETURN(const common::UniqueFd fd, common::open_regular_file(path));
    QUORVEL_TRY(common::full_fsync(fd.get()));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return common::Error::from_errno(errno);
    return static_cast<uint64_t>(info.st_size);
}

// Writes both merged tracks under their temporary names and gives the
// record that puts them and the exported recording in place.
common::Result<TakeJoinRecord> write_join_results(const ArtifactPaths& folder,
                                                  const ResumeFiles& files, double offset) {
    TakeJoinRecord record;
    for (const auto& [track, take] : {std::pair{&folder.systemTrack, &files.systemTrack},
                                      std::pair{&folder.microphoneTrack, &files.microphoneTrack}}) {
        QUORVEL_TRY(write_merged_track(*track, *take, *track, offset));
        const std::string merged = merge_temporary_path(*track);
        QUORVEL_ASSIGN_OR_RETURN(const uint64_t bytes, flushed_size(merged));
        record.placements.push_back({file_name(merged), file_name(*track), bytes});
    }
    QUORVEL_ASSIGN_OR_RETURN(const uint64_t bytes, flushed_size(files.recording));
    record.placements.push_back({file_name(files.recording), file_name(folder.recording), bytes});
    record.removals = {file_name(files.systemTrack), file_name(files.microphoneTrack)};
    return record;
}

bool record_exists(const std::string& directory) {
    struct stat info {};
    return ::lstat((std::filesystem::path(directory) / TAKE_JOIN_RECORD_NAME).c_str(), &info) == 0;
}

}  // namespace

common::Status join_resumed_take_audio(const std::string& directory, const ResumeInfo& resume) {
    const ArtifactPaths folder = build_artifact_paths(directory);
    const ResumeFiles files = resume_files(directory);
    const double offset = resume.offsetSeconds;

    // capture-temp.wav is only ever an export's input, never a later
    // resume's, so it may be replaced before the rest.
    QUORVEL_TRY(merge_resumed_track(resume.basePath, files.captureMix, folder.captureMix, offset));
    QUORVEL_TRY(export_recording_mp3(folder.captureMix, files.recording));
    common::Result<TakeJoinRecord> record = write_join_results(folder, files, offset);
    common::Status committed =
        record.ok() ? write_take_join_record(directory, *record) : common::Status(record.error());
    // A record that reached the folder commits the join even when its
    // folder's flush failed: its results stay for the completion.
    if (!committed.ok() && !record_exists(directory)) {
        for (const std::string& leftover :
             {merge_temporary_path(folder.systemTrack),
              merge_temporary_path(folder.microphoneTrack), files.recording}) {
            ::unlink(leftover.c_str());
        }
        return committed;
    }
    if (!committed.ok()) return committed;
    return complete_take_join(directory, *record);
}

}  // namespace quorvel::host

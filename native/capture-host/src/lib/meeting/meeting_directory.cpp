#include "lib/meeting/meeting_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "lib/meeting/meeting_folder_name.h"
#include "lib/meeting/meeting_metadata.h"
#include "lib/meeting/stale_step_files.h"
#include "lib/meeting/start_set_aside.h"
#include "quorvel/common/file_write.h"
#include "quorvel/common/json_value.h"
#include "quorvel/common/unicode_text.h"
#include "quorvel/common/utc_time.h"
#include "quorvel/common/wav_header.h"

namespace quorvel::host {

namespace {

// The compact {"speakers":[]} of a folder with no speakers yet.
std::string empty_speaker_map() {
    common::JsonValue map = common::JsonValue::object();
    map.set("speakers", common::JsonValue::array());
    return common::to_json_string(map);
}

// Created empty when missing. The note belongs to the application, so
// whatever holds its name is left alone: an existing note is never
// truncated, even if it appears after the check, and a link (even one
// that points nowhere) is not followed to create a file outside the folder.
common::Status ensure_note_exists(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) return common::Ok{};
    common::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd.valid() && errno != EEXIST) return common::Error::from_errno(errno);
    return common::Ok{};
}

bool has_size_above(const std::string& path, off_t bytes) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && info.st_size > bytes;
}

// A folder made for a recording that never got under way may be taken
// again; one that holds recorded audio or a transcript may not.
bool holds_recording(const ArtifactPaths& paths) {
    const auto header_bytes = static_cast<off_t>(common::WAV_HEADER_BYTES);
    return has_size_above(paths.systemTrack, header_bytes) ||
           has_size_above(paths.microphoneTrack, header_bytes) ||
           has_size_above(paths.transcript, 0) || has_size_above(paths.recording, 0);
}

// The first of "{name}", "{name}-2", "{name}-3", ... under `root` that does
// not exist or is a folder without a recording, so that a second meeting
// with the same title and start never overwrites the first. A folder is
// judged only once what an earlier start left in it is settled: a start
// killed after setting a meeting's files aside leaves its folder looking
// empty, and one whose files cannot be put back is not taken either.
std::string first_free_folder(const std::string& root, const std::string& name) {
    for (uint64_t n = 1;; ++n) {
        const std::string candidate =
            (std::filesystem::path(root) / (n == 1 ? name : name + "-" + std::to_string(n)))
                .string();
        struct stat info {};
        if (::stat(candidate.c_str(), &info) != 0) return candidate;
        if (S_ISDIR(info.st_mode) && settle_start_set_asides(candidate).ok() &&
            !holds_recording(build_artifact_paths(candidate)))
            return candidate;
    }
}

}  // namespace

std::string meetings_root_directory() {
    const char* home = std::getenv("HOME");
    const std::string root = (home != nullptr && common::is_valid_utf8(home)) ? home : "/tmp";
    return (std::filesystem::path(root) / "Library" / "Application Support" / "Quorvel" /
            "meetings")
        .string();
}

common::Result<ArtifactPaths> create_meeting_directory(std::string_view title,
                                                       std::string_view started_at) {
    const std::string root = meetings_root_directory();
    QUORVEL_TRY(common::create_directory_all(root));
    const std::string folder =
        first_free_folder(root, meeting_folder_name(title, started_at, common::unix_seconds_now()));
    return prepare_meeting_directory(folder, title, started_at);
}

common::Result<ArtifactPaths> prepare_meeting_directory(const std::string& directory,
                                                        std::string_view title,
                                                        std::string_view started_at) {
    QUORVEL_TRY(common::create_directory_all(directory));
    remove_stale_step_files(directory);
    ArtifactPaths paths = build_artifact_paths(directory);
    QUORVEL_TRY(ensure_note_exists(paths.note));
    QUORVEL_TRY(common::replace_whole_file(paths.transcript, ""));
    QUORVEL_TRY(common::replace_whole_file(paths.chunkLedger, ""));
    QUORVEL_TRY(common::replace_whole_file(paths.speakerSegments, ""));
    QUORVEL_TRY(common::replace_whole_file(paths.speakerMap, empty_speaker_map()));
    QUORVEL_TRY(common::replace_whole_file(paths.recording, ""));
    QUORVEL_TRY(common::replace_whole_file(
        paths.metadata, serialize_meeting_metadata(initial_meeting_metadata(title, started_at))));
    return paths;
}

}  // namespace quorvel::host

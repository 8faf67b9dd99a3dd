#include "lib/meeting/meeting_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "lib/meeting/meeting_folder_name.h"
#include "lib/meeting/meeting_metadata.h"
#include "quorvel/common/file_write.h"
#include "quorvel/common/json_value.h"
#include "quorvel/common/unicode_text.h"
#include "quorvel/common/utc_time.h"

namespace quorvel::host {

namespace {

// The compact {"speakers":[]} of a folder with no speakers yet.
std::string empty_speaker_map() {
    common::JsonValue map = common::JsonValue::object();
    map.set("speakers", common::JsonValue::array());
    return common::to_json_string(map);
}

// Created empty when missing. The note belongs to the application, so an
// existing one is never truncated, even if it appears after the check.
common::Status ensure_note_exists(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) return common::Ok{};
    common::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
    if (!fd.valid()) return common::Error::from_errno(errno);
    return common::Ok{};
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
    const std::string folder = (std::filesystem::path(root) /
                                meeting_folder_name(title, started_at, common::unix_seconds_now()))
                                   .string();
    return prepare_meeting_directory(folder, title, started_at);
}

common::Result<ArtifactPaths> prepare_meeting_directory(const std::string& directory,
                                                        std::string_view title,
                                                        std::string_view started_at) {
    QUORVEL_TRY(common::create_directory_all(directory));
    ArtifactPaths paths = build_artifact_paths(directory);
    QUORVEL_TRY(ensure_note_exists(paths.note));
    QUORVEL_TRY(common::write_whole_file(paths.transcript, ""));
    QUORVEL_TRY(common::write_whole_file(paths.chunkLedger, ""));
    QUORVEL_TRY(common::write_whole_file(paths.speakerSegments, ""));
    QUORVEL_TRY(common::write_whole_file(paths.speakerMap, empty_speaker_map()));
    QUORVEL_TRY(common::write_whole_file(paths.recording, ""));
    QUORVEL_TRY(common::write_whole_file(
        paths.metadata, serialize_meeting_metadata(initial_meeting_metadata(title, started_at))));
    return paths;
}

}  // namespace quorvel::host

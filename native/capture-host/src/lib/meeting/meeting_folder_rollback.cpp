#include "lib/meeting/meeting_folder_rollback.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include "quorvel/common/file_io.h"
#include "quorvel/common/unique_fd.h"

namespace quorvel::host {

namespace {

inline constexpr const char* ASIDE_FOLDER = ".before-start";
// The aside folder of a start that succeeded, on its way out.
inline constexpr const char* DISCARDED_FOLDER = ".before-start.discarded";

std::string joined(const std::string& directory, const char* name) {
    return (std::filesystem::path(directory) / name).string();
}

std::optional<struct stat> entry_status(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
    return info;
}

void remove_tree(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

// Moves every file set aside by a start that never finished back over what
// that start made in its place.
common::Status restore_aside_folder(const std::string& directory) {
    const std::string aside = joined(directory, ASIDE_FOLDER);
    const std::optional<struct stat> info = entry_status(aside);
    if (!info || !S_ISDIR(info->st_mode)) return common::Ok{};
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(aside, error)) {
        const std::string name = entry.path().filename().string();
        if (::rename(entry.path().c_str(), joined(directory, name.c_str()).c_str()) != 0)
            return common::Error::from_errno(errno);
    }
    if (error) return common::Error::from_errno(error.value());
    if (::rmdir(aside.c_str()) != 0) return common::Error::from_errno(errno);
    return common::fsync_parent_directory(aside);
}

}  // namespace

common::Result<MeetingFolderRollback> MeetingFolderRollback::begin(const std::string& directory) {
    const std::optional<struct stat> info = entry_status(directory);
    if (info) {
        remove_tree(joined(directory, DISCARDED_FOLDER));
        QUORVEL_TRY(restore_aside_folder(directory));
    }
    return MeetingFolderRollback(directory, info.has_value());
}

MeetingFolderRollback::MeetingFolderRollback(std::string directory, bool directory_existed)
    : directory_(std::move(directory)), directoryExisted_(directory_existed) {}

MeetingFolderRollback::MeetingFolderRollback(MeetingFolderRollback&& other) noexcept
    : directory_(std::move(other.directory_)),
      directoryExisted_(other.directoryExisted_),
      asideFolderMade_(other.asideFolderMade_),
      settled_(std::exchange(other.settled_, true)),
      entries_(std::move(other.entries_)) {}

MeetingFolderRollback::~MeetingFolderRollback() {
    if (!settled_) roll_back();
}

std::string MeetingFolderRollback::aside_path(const std::string& path) const {
    return (std::filesystem::path(directory_) / ASIDE_FOLDER /
            std::filesystem::path(path).filename())
        .string();
}

common::Status MeetingFolderRollback::set_aside(const std::string& path) {
    const std::optional<struct stat> info = entry_status(path);
    if (!info) {
        entries_.push_back({path, Kind::SetAside, false});
        return common::Ok{};
    }
    // A folder in a file's place is not the meeting's to discard: the start
    // fails on it, as it would when writing there, and nothing is moved.
    if (S_ISDIR(info->st_mode)) return common::Error::from_errno(EISDIR);
    if (!asideFolderMade_) {
        if (::mkdir(joined(directory_, ASIDE_FOLDER).c_str(), 0777) != 0)
            return common::Error::from_errno(errno);
        asideFolderMade_ = true;
    }
    const std::string aside = aside_path(path);
    if (::rename(path.c_str(), aside.c_str()) != 0) return common::Error::from_errno(errno);
    entries_.push_back({path, Kind::SetAside, true});
    // Both folders' entries reach the disk before the start writes anew.
    QUORVEL_TRY(common::fsync_parent_directory(aside));
    return common::fsync_parent_directory(path);
}

void MeetingFolderRollback::remove_if_created(const std::string& path, bool only_while_empty) {
    entries_.push_back({path, only_while_empty ? Kind::CreatedWhileEmpty : Kind::Created,
                        entry_status(path).has_value()});
}

void MeetingFolderRollback::note_length(const std::string& path) {
    const std::optional<struct stat> info = entry_status(path);
    entries_.push_back(
        {path, Kind::Appended, info.has_value(), info ? static_cast<uint64_t>(info->st_size) : 0});
}

common::Status MeetingFolderRollback::keep() {
    if (asideFolderMade_) {
        const std::string discarded = joined(directory_, DISCARDED_FOLDER);
        remove_tree(discarded);
        // One rename decides: from here on a crash leaves nothing to put back.
        if (::rename(joined(directory_, ASIDE_FOLDER).c_str(), discarded.c_str()) != 0)
            return common::Error::from_errno(errno);
        remove_tree(discarded);
    }
    settled_ = true;
    return common::Ok{};
}

void MeetingFolderRollback::roll_back() {
    settled_ = true;
    for (auto entry = entries_.rbegin(); entry != entries_.rend(); ++entry) {
        const char* path = entry->path.c_str();
        switch (entry->kind) {
            case Kind::SetAside:
                if (entry->existed) {
                    (void)::rename(aside_path(entry->path).c_str(), path);
                } else {
                    (void)::unlink(path);
                }
                break;
            case Kind::Created:
                if (!entry->existed) (void)::unlink(path);
                break;
            case Kind::CreatedWhileEmpty: {
                const std::optional<struct stat> info = entry_status(entry->path);
                if (!entry->existed && info && S_ISREG(info->st_mode) && info->st_size == 0)
                    (void)::unlink(path);
                break;
            }
            case Kind::Appended:
                if (!entry->existed) {
                    (void)::unlink(path);
                } else if (common::UniqueFd fd(::open(path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
                           fd.valid()) {
                    (void)::ftruncate(fd.get(), static_cast<off_t>(entry->length));
                }
                break;
        }
    }
    // Empty only when everything went back.
    if (asideFolderMade_) (void)::rmdir(joined(directory_, ASIDE_FOLDER).c_str());
    if (!directoryExisted_) (void)::rmdir(directory_.c_str());
    (void)common::fsync_parent_directory(joined(directory_, ASIDE_FOLDER));
}

}  // namespace quorvel::host

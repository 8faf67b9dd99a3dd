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

std::optional<struct stat> entry_status(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
    return info;
}

std::string entry_name(const std::string& path) {
    return std::filesystem::path(path).filename().string();
}

}  // namespace

common::Result<MeetingFolderRollback> MeetingFolderRollback::begin(const std::string& directory) {
    const std::optional<struct stat> info = entry_status(directory);
    if (info) QUORVEL_TRY(settle_start_set_asides(directory));
    return MeetingFolderRollback(directory, info.has_value());
}

MeetingFolderRollback::MeetingFolderRollback(std::string directory, bool directory_existed)
    : directory_(std::move(directory)), directoryExisted_(directory_existed) {}

MeetingFolderRollback::MeetingFolderRollback(MeetingFolderRollback&& other) noexcept
    : directory_(std::move(other.directory_)),
      directoryExisted_(other.directoryExisted_),
      settled_(std::exchange(other.settled_, true)),
      entries_(std::move(other.entries_)),
      setAside_(std::move(other.setAside_)) {}

MeetingFolderRollback::~MeetingFolderRollback() {
    if (!settled_) (void)roll_back();
}

common::Status MeetingFolderRollback::set_aside(
    const std::vector<std::string>& replaced, const std::vector<std::string>& created_while_empty) {
    // A folder the start makes holds nothing to set aside: a rollback
    // removes it with what the start made in it.
    if (!directoryExisted_) {
        for (const std::string& path : replaced) remove_if_created(path);
        for (const std::string& path : created_while_empty) remove_if_created(path);
        return common::Ok{};
    }
    // Something other than a folder in the folder's place holds no files:
    // the start fails on it with its own error.
    struct stat folder_info {};
    if (::stat(directory_.c_str(), &folder_info) != 0 || !S_ISDIR(folder_info.st_mode))
        return common::Ok{};
    StartSetAsideRecord record;
    for (const std::string& path : replaced) {
        const std::optional<struct stat> info = entry_status(path);
        if (!info) {
            record.created.push_back(entry_name(path));
            continue;
        }
        // A folder in a file's place is not the meeting's to discard: the
        // start fails on it, as it would when writing there.
        if (S_ISDIR(info->st_mode)) return common::Error::from_errno(EISDIR);
        record.movedAside.push_back(entry_name(path));
    }
    for (const std::string& path : created_while_empty) {
        if (!entry_status(path)) record.createdWhileEmpty.push_back(entry_name(path));
    }
    QUORVEL_ASSIGN_OR_RETURN(StartSetAside made,
                             create_start_set_aside(directory_, std::move(record)));
    setAside_ = std::move(made);
    return move_into_start_set_aside(*setAside_);
}

void MeetingFolderRollback::remove_if_created(const std::string& path) {
    entries_.push_back({path, Kind::Created, entry_status(path).has_value()});
}

void MeetingFolderRollback::note_length(const std::string& path) {
    const std::optional<struct stat> info = entry_status(path);
    entries_.push_back(
        {path, Kind::Appended, info.has_value(), info ? static_cast<uint64_t>(info->st_size) : 0});
}

common::Status MeetingFolderRollback::keep() {
    if (setAside_) QUORVEL_TRY(discard_start_set_aside(*setAside_));
    settled_ = true;
    return common::Ok{};
}

common::Status MeetingFolderRollback::roll_back() {
    // A start that was kept stays kept, even when it fails to answer.
    if (std::exchange(settled_, true)) return common::Ok{};
    for (auto entry = entries_.rbegin(); entry != entries_.rend(); ++entry) {
        const char* path = entry->path.c_str();
        if (entry->kind == Kind::Created || !entry->existed) {
            if (!entry->existed) (void)::unlink(path);
        } else if (common::UniqueFd fd(::open(path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
                   fd.valid()) {
            (void)::ftruncate(fd.get(), static_cast<off_t>(entry->length));
        }
    }
    const common::Status put_back =
        setAside_ ? put_back_start_set_aside(*setAside_) : common::Status(common::Ok{});
    // Empty only when everything went back.
    if (!directoryExisted_) (void)::rmdir(directory_.c_str());
    if (!entries_.empty()) (void)common::fsync_parent_directory(directory_ + "/.");
    return put_back;
}

}  // namespace quorvel::host

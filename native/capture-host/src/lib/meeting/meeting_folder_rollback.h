#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quorvel/common/result.h"

namespace quorvel::host {

// What a session start changes in a meeting folder, kept undoable until
// the start has succeeded: a start that fails leaves the folder as it was,
// so that the meeting it held is never lost to a refused device.
//
// Files the start makes anew are set aside into the folder's hidden
// ".before-start" folder first (a rename: nothing is copied). When the
// start succeeds, keep() gives that folder up in one rename and then
// removes it; otherwise ending the rollback puts every file back as it was,
// removes what the start made where nothing was, and cuts appended files
// back to their earlier length. A host killed in between leaves
// ".before-start" behind; the next start into the folder puts its files
// back before anything else (begin()), so the folder again holds the
// meeting it held before the killed start.
class MeetingFolderRollback {
public:
    // Starts watching `directory`, after restoring what a killed start left
    // set aside there and removing what a successful one left to remove.
    static common::Result<MeetingFolderRollback> begin(const std::string& directory);

    MeetingFolderRollback(MeetingFolderRollback&& other) noexcept;
    MeetingFolderRollback& operator=(MeetingFolderRollback&&) = delete;
    MeetingFolderRollback(const MeetingFolderRollback&) = delete;
    MeetingFolderRollback& operator=(const MeetingFolderRollback&) = delete;
    // Rolls back unless keep() succeeded; errors are not reported (what
    // could not be put back stays set aside for the next start).
    ~MeetingFolderRollback();

    // `path`, a file of the folder that the start replaces or truncates:
    // moved aside now when it exists.
    common::Status set_aside(const std::string& path);
    // `path`, which the start may create: removed at a rollback when it did
    // not exist now (with `only_while_empty`, only when it is still empty,
    // for a file the application may have written meanwhile).
    void remove_if_created(const std::string& path, bool only_while_empty);
    // `path`, which the start appends to: cut back to its present length at
    // a rollback, or removed when it does not exist now.
    void note_length(const std::string& path);

    // The start succeeded: what was set aside is removed for good.
    common::Status keep();

private:
    enum class Kind { SetAside, Created, CreatedWhileEmpty, Appended };
    struct Entry {
        std::string path;
        Kind kind;
        bool existed;
        uint64_t length = 0;
    };

    MeetingFolderRollback(std::string directory, bool directory_existed);
    std::string aside_path(const std::string& path) const;
    void roll_back();

    std::string directory_;
    bool directoryExisted_ = true;
    bool asideFolderMade_ = false;
    bool settled_ = false;
    std::vector<Entry> entries_;
};

}  // namespace quorvel::host

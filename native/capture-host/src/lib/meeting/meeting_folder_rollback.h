#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/meeting/start_set_aside.h"
#include "quorvel/common/result.h"

namespace quorvel::host {

// What a session start changes in a meeting folder, kept undoable until
// the start has succeeded: a start that fails leaves the folder as it was,
// so that the meeting it held is never lost to a refused device.
//
// Files the start makes anew are set aside first (start_set_aside.h: a
// recorded, flushed move into a hidden folder; nothing is copied). When
// the start succeeds, keep() gives the set-aside up in one flushed rename
// and then removes it; otherwise the rollback puts every file back as it
// was, removes what the start made where nothing was, and cuts appended
// files back to their earlier length. A host killed in between leaves the
// set-aside with its record; the next start into the folder settles it
// before anything else (begin()), so the folder again holds the meeting it
// held before the killed start.
class MeetingFolderRollback {
public:
    // Starts watching `directory`, after settling what earlier starts left
    // there (settle_start_set_asides); fails when that fails.
    static common::Result<MeetingFolderRollback> begin(const std::string& directory);

    MeetingFolderRollback(MeetingFolderRollback&& other) noexcept;
    MeetingFolderRollback& operator=(MeetingFolderRollback&&) = delete;
    MeetingFolderRollback(const MeetingFolderRollback&) = delete;
    MeetingFolderRollback& operator=(const MeetingFolderRollback&) = delete;
    // Rolls back unless keep() or roll_back() ran; errors are not reported
    // (what could not be put back stays set aside for the next start).
    ~MeetingFolderRollback();

    // Once per start, before it writes: `replaced`, files of the folder the
    // start replaces or truncates, are moved aside when they exist (and
    // removed at a rollback when they did not); `created_while_empty`,
    // files the start creates when missing, are removed at a rollback only
    // while still empty (the application may have written them meanwhile).
    // A folder in a file's place fails it before anything is moved.
    common::Status set_aside(const std::vector<std::string>& replaced,
                             const std::vector<std::string>& created_while_empty);
    // `path`, which the start may create: removed at a rollback when it did
    // not exist now.
    void remove_if_created(const std::string& path);
    // `path`, which the start appends to: cut back to its present length at
    // a rollback, or removed when it does not exist now.
    void note_length(const std::string& path);

    // The start succeeded: what was set aside is removed for good.
    common::Status keep();

    // The start failed: the folder is put back as it was (nothing is done
    // after keep()). The error says where the files are that could not be
    // put back.
    common::Status roll_back();

private:
    enum class Kind { Created, Appended };
    struct Entry {
        std::string path;
        Kind kind;
        bool existed;
        uint64_t length = 0;
    };

    MeetingFolderRollback(std::string directory, bool directory_existed);

    std::string directory_;
    bool directoryExisted_ = true;
    bool settled_ = false;
    std::vector<Entry> entries_;
    std::optional<StartSetAside> setAside_;
};

}  // namespace quorvel::host

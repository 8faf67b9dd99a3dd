#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quorvel/common/result.h"

namespace quorvel::host {

// The commit point of a take's join: written, flushed with its folder,
// once every result of the join is written and flushed under its
// temporary name, and before the first of them is renamed into place.
// From then on the join is done by completing the record (the pending
// renames, then the deletions), never by joining the take again; a folder
// without a record has no join under way.
struct TakeJoinRecord {
    // One result put in place: the file `from` renamed over `to`, both
    // names in the folder; `bytes` is the result's size, which tells a
    // rename already done (the target has it) from a result that is gone.
    struct Placement {
        std::string from;
        std::string to;
        uint64_t bytes = 0;

        bool operator==(const Placement&) const = default;
    };

    std::vector<Placement> placements;  // in the order they are renamed
    std::vector<std::string> removals;  // folder files deleted after them

    bool operator==(const TakeJoinRecord&) const = default;
};

// The record's file name in the meeting folder: hidden, and the host's own.
inline constexpr const char* TAKE_JOIN_RECORD_NAME = ".take-join.json";

// Writes the record whole, flushed, and flushes its folder.
common::Status write_take_join_record(const std::string& directory, const TakeJoinRecord& record);

// The folder's record; none when it has none. A record that cannot be read
// or parsed, or that names a file no join puts in place or deletes, is an
// error: the step it stands for is not guessed at.
common::Result<std::optional<TakeJoinRecord>> read_take_join_record(const std::string& directory);

// Completes the recorded join: renames each result still under its
// temporary name over its target, flushes the folder, deletes the
// removals, and deletes the record. A result neither pending nor in place
// (its size matches neither file) fails it. Any failure keeps the record
// and every file not yet handled, so that a later completion goes on from
// there.
common::Status complete_take_join(const std::string& directory, const TakeJoinRecord& record);

// Completes the folder's recorded join, if it has one.
common::Status complete_recorded_take_join(const std::string& directory);

}  // namespace quorvel::host

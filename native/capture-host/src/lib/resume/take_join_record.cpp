/*
 * Stores the commit record of a take's join as JSON in the meeting folder and carries out the
 * renames and deletions it lists. A fresh join writes the record and completes it at once; after
 * an interruption the record is read back, checked against the names a join uses, and completed
 * from where it stopped. Completion keeps no progress of its own: it works out from the files
 * present and their sizes what is already done. The order is fixed: renames, folder flush,
 * deletions, folder flush, then the record itself.
 */
#include "lib/resume/take_join_record.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <utility>

#include "lib/audio/track_merge.h"
#include "lib/meeting/artifact_paths.h"
#include "lib/resume/resume_files.h"
#include "quorvel/common/file_io.h"
#include "quorvel/common/file_write.h"
#include "quorvel/common/json_value.h"

namespace quorvel::host {

namespace {

using common::Error;
using common::JsonValue;
using common::Ok;
using common::Result;
using common::Status;

// Written into each record and required by parse, so JSON that describes some other step is
// refused.
constexpr const char* STEP_NAME = "joinResumedTake";
// A record larger than this was not written by a join.
constexpr uint64_t MAX_RECORD_BYTES = 64 * 1024;
// For a record that is there but whose bytes cannot be fetched, for example because it is over the
// size limit.
constexpr const char* UNREADABLE_RECORD_TEXT = "the folder's take join record cannot be read";
// For a record whose bytes were read but which does not parse, or which names files outside a
// join.
constexpr const char* FOREIGN_RECORD_TEXT =
    "the folder's take join record does not describe a take's join";
// Used both when a result is in neither place and when the pending file's size differs from the
// recorded one.
constexpr const char* LOST_RESULT_TEXT = "a joined track of the take is missing";

std::string file_name(const std::string& path) {
    return std::filesystem::path(path).filename().string();
}

// The path operator drops the directory when the name is absolute. Records read from disk cannot
// bring such a name here, because names_a_join admits only the join's own bare file names.
std::string in_folder(const std::string& directory, std::string_view name) {
    return (std::filesystem::path(directory) / name).string();
}

std::string record_path(const std::string& directory) {
    return in_folder(directory, TAKE_JOIN_RECORD_NAME);
}

// The renames and deletions a join may record: its two merged tracks and
// its exported recording, then the take's two resume tracks.
struct JoinNames {
    // Pairs of temporary name and target name.
    std::vector<std::pair<std::string, std::string>> placements;
    std::vector<std::string> removals;
};

// The names come from the same path builders the join uses, called with an empty directory and cut
// down to the file name, so a renamed file changes both sides together.
JoinNames join_names() {
    const ArtifactPaths folder = build_artifact_paths("");
    const ResumeFiles files = resume_files("");
    return JoinNames{
        .placements = {{file_name(merge_temporary_path(folder.systemTrack)),
                        file_name(folder.systemTrack)},
                       {file_name(merge_temporary_path(folder.microphoneTrack)),
                        file_name(folder.microphoneTrack)},
                       {file_name(files.recording), file_name(folder.recording)}},
        .removals = {file_name(files.systemTrack), file_name(files.microphoneTrack)},
    };
}

// Each placement must match as a pair: recording.resume.mp3 onto system-track.wav is refused
// although both names belong to a join. Only membership is checked, not the number or order of the
// entries.
bool names_a_join(const TakeJoinRecord& record) {
    const JoinNames names = join_names();
    for (const TakeJoinRecord::Placement& placement : record.placements) {
        if (std::ranges::find(names.placements, std::pair{placement.from, placement.to}) ==
            names.placements.end())
            return false;
    }
    return std::ranges::all_of(record.removals, [&](const std::string& name) {
        return std::ranges::find(names.removals, name) != names.removals.end();
    });
}

// Arrays keep the order of the vectors, so a record read back is completed in the order in which
// it was built.
std::string serialize(const TakeJoinRecord& record) {
    JsonValue placements = JsonValue::array();
    for (const TakeJoinRecord::Placement& placement : record.placements) {
        JsonValue entry = JsonValue::object();
        entry.set("from", placement.from);
        entry.set("to", placement.to);
        entry.set("bytes", placement.bytes);
        placements.push_back(std::move(entry));
    }
    JsonValue removals = JsonValue::array();
    for (const std::string& name : record.removals) removals.push_back(name);
    JsonValue whole = JsonValue::object();
    whole.set("step", STEP_NAME);
    whole.set("placements", std::move(placements));
    whole.set("removals", std::move(removals));
    return common::to_json_string(whole);
}

// Gives null both for a missing member and for one that is not a string. The pointer leads into
// the object and is valid only while that object lives.
const std::string* string_member(const JsonValue& object, std::string_view key) {
    const JsonValue* member = object.find(key);
    return member && member->is_string() ? &member->as_string() : nullptr;
}

// One missing or mistyped member rejects the whole record, since a partly understood one could
// delete a take's tracks without placing their results. The strings are copied out, so the result
// does not depend on the parsed JSON.
std::optional<TakeJoinRecord> parse(std::string_view text) {
    Result<JsonValue> parsed = common::parse_json_value(text);
    if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
    const std::string* step = string_member(*parsed, "step");
    const JsonValue* placements = parsed->find("placements");
    const JsonValue* removals = parsed->find("removals");
    if (!step || *step != STEP_NAME || !placements || !placements->is_array() || !removals ||
        !removals->is_array())
        return std::nullopt;
    TakeJoinRecord record;
    for (const JsonValue& entry : placements->as_array()) {
        if (!entry.is_object()) return std::nullopt;
        const std::string* from = string_member(entry, "from");
        const std::string* to = string_member(entry, "to");
        const JsonValue* bytes = entry.find("bytes");
        // The size must have been parsed as an unsigned integer, because it is later compared
        // exactly with a file's size.
        if (!from || !to || !bytes || bytes->kind() != JsonValue::Kind::Unsigned)
            return std::nullopt;
        record.placements.push_back({*from, *to, bytes->as_unsigned()});
    }
    for (const JsonValue& entry : removals->as_array()) {
        if (!entry.is_string()) return std::nullopt;
        record.removals.push_back(entry.as_string());
    }
    return record;
}

// The size of the regular file at `path`; none when nothing is there.
Result<std::optional<uint64_t>> size_if_present(const std::string& path) {
    struct stat info {};
    // lstat does not follow links, so a symbolic link under this name is refused below as not
    // regular instead of being measured through its target.
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return std::optional<uint64_t>();
        return Error::from_errno(errno);
    }
    if (!S_ISREG(info.st_mode)) return Error(common::NOT_A_REGULAR_FILE_TEXT);
    return std::optional<uint64_t>(static_cast<uint64_t>(info.st_size));
}

// Puts one result in place unless an earlier completion did.
Status complete_placement(const std::string& directory,
                          const TakeJoinRecord::Placement& placement) {
    const std::string from = in_folder(directory, placement.from);
    const std::string to = in_folder(directory, placement.to);
    // With 20 bytes recorded, a pending file of 20 is renamed and one of 19 is an error. With
    // nothing pending, a target of 20 means the rename was done before, while a target of 10 means
    // the result is lost.
    QUORVEL_ASSIGN_OR_RETURN(const std::optional<uint64_t> pending, size_if_present(from));
    if (!pending) {
        QUORVEL_ASSIGN_OR_RETURN(const std::optional<uint64_t> placed, size_if_present(to));
        // An empty optional equals no number, so a missing target fails here as well.
        if (placed == placement.bytes) return Ok{};
        return Error(LOST_RESULT_TEXT).context("cannot put " + placement.to + " in place");
    }
    if (*pending != placement.bytes)
        return Error(LOST_RESULT_TEXT).context("cannot put " + placement.to + " in place");
    // rename replaces the target in one step, so a crash leaves either the old file or the whole
    // new one under that name.
    if (std::rename(from.c_str(), to.c_str()) != 0)
        return Error::from_errno(errno).context("cannot put " + placement.to + " in place");
    return Ok{};
}

}  // namespace

Status write_take_join_record(const std::string& directory, const TakeJoinRecord& record) {
    return common::replace_whole_file(record_path(directory), serialize(record));
}

Result<std::optional<TakeJoinRecord>> read_take_join_record(const std::string& directory) {
    const std::string path = record_path(directory);
    Result<std::vector<uint8_t>> bytes = common::read_regular_file(path, MAX_RECORD_BYTES);
    if (!bytes.ok()) {
        // The read's error does not say whether the record is absent, so lstat is asked. Only a
        // missing entry or a directory path that is no directory counts as no record; other
        // failures are reported, since taking them for no join could lead to joining the take
        // twice.
        struct stat info {};
        // No folder, or no record in it: no join under way.
        if (::lstat(path.c_str(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR))
            return std::optional<TakeJoinRecord>();
        return std::move(bytes).error().context(UNREADABLE_RECORD_TEXT);
    }
    std::optional<TakeJoinRecord> record =
        parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!record || !names_a_join(*record)) return Error(FOREIGN_RECORD_TEXT);
    return record;
}

Status complete_take_join(const std::string& directory, const TakeJoinRecord& record) {
    // All renames come before any deletion. If one fails, the function returns with the take's
    // tracks and the record still in the folder.
    for (const TakeJoinRecord::Placement& placement : record.placements)
        QUORVEL_TRY(complete_placement(directory, placement));
    // The record lies directly in the meeting folder, so flushing its parent flushes the folder
    // that holds the renamed and deleted files too.
    const std::string path = record_path(directory);
    // The renames are on disk before a deletion could be.
    QUORVEL_TRY(common::fsync_parent_directory(path));
    for (const std::string& name : record.removals) {
        // A file that is already gone was deleted by an earlier completion and counts as done.
        if (::unlink(in_folder(directory, name).c_str()) != 0 && errno != ENOENT)
            return Error::from_errno(errno).context("cannot delete " + name);
    }
    // The deletions must be on disk before the record goes. Otherwise a crash could bring back the
    // take's tracks without the record, and they would look like a take still to be joined.
    QUORVEL_TRY(common::fsync_parent_directory(path));
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Error::from_errno(errno);
    // A record that came back after a crash would be checked against files that may have changed
    // since: a track recorded at 20 bytes and later grown to 30 would then count as lost.
    return common::fsync_parent_directory(path);
}

// The way in for a later run, which has only the folder. It may be called on any folder, as one
// without a record succeeds and is left unchanged.
Status complete_recorded_take_join(const std::string& directory) {
    QUORVEL_ASSIGN_OR_RETURN(const std::optional<TakeJoinRecord> record,
                             read_take_join_record(directory));
    if (!record) return Ok{};
    return complete_take_join(directory, *record);
}

}  // namespace quorvel::host

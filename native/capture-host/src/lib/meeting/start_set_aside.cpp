/*
 * Keeps an undo log on disk for a start that replaces files in a meeting folder. A start runs
 * create_start_set_aside, then move_into_start_set_aside, then makes its own files;
 * put_back_start_set_aside undoes that and discard_start_set_aside gives the old files up. The
 * folder's name carries the state and its record carries the names, so settle_start_set_asides can
 * finish either path after a crash without anything in memory. This rests on order: the record is
 * written before the first move and removed after the last file is back.
 */
#include "lib/meeting/start_set_aside.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "quorvel/common/file_io.h"
#include "quorvel/common/file_write.h"
#include "quorvel/common/json_value.h"
#include "quorvel/common/uuid.h"

namespace quorvel::host {

namespace {

inline constexpr std::string_view SET_ASIDE_PREFIX = ".before-start.";
inline constexpr std::string_view DISCARDED_SUFFIX = ".discarded";
inline constexpr const char* RECORD_NAME = "set-aside.json";
inline constexpr const char* RECORD_STEP = "startSetAside";
// A record names a few files; anything larger is not one of ours.
inline constexpr uint64_t RECORD_MAX_BYTES = 64 * 1024;

// An absolute `name` would replace `directory` here, as the path operator does. Names read from a
// record hold no slash, so they stay inside.
std::string joined(const std::string& directory, std::string_view name) {
    return (std::filesystem::path(directory) / name).string();
}

// Uses lstat, so a symbolic link is judged itself and not its target: a dangling link counts as
// present, and a link to a folder is not taken for a folder. Any failure reads as absent, not just
// a missing entry.
std::optional<struct stat> entry_status(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
    return info;
}

// A name the record may hold: one entry of the meeting folder itself.
bool is_plain_entry_name(std::string_view name) {
    // These names go straight into rename and unlink, so "../note.md" must not get through.
    // Refusing the prefix keeps one set-aside from naming another.
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && !name.starts_with(SET_ASIDE_PREFIX);
}

enum class SetAsideState { NotOurs, Unfinished, Discarded };

// ".before-start.{uuid}" is a set-aside of a start that never finished,
// ".before-start.{uuid}.discarded" one that a successful start gave up.
SetAsideState state_of_name(std::string_view name) {
    if (!name.starts_with(SET_ASIDE_PREFIX)) return SetAsideState::NotOurs;
    std::string_view rest = name.substr(SET_ASIDE_PREFIX.size());
    // The suffix has to come off before the UUID check: ".before-start.{uuid}.discarded" becomes
    // "{uuid}.discarded", then "{uuid}". Other text after the UUID makes the name NotOurs.
    const bool discarded = rest.ends_with(DISCARDED_SUFFIX);
    if (discarded) rest.remove_suffix(DISCARDED_SUFFIX.size());
    if (!common::is_uuid_v4_text(rest)) return SetAsideState::NotOurs;
    return discarded ? SetAsideState::Discarded : SetAsideState::Unfinished;
}

common::JsonValue names_array(const std::vector<std::string>& names) {
    common::JsonValue array = common::JsonValue::array();
    for (const std::string& name : names) array.push_back(name);
    return array;
}

// All three arrays are written even when empty, because read_names takes a missing key for a
// broken record.
std::string serialize_record(const StartSetAsideRecord& record) {
    common::JsonValue object = common::JsonValue::object();
    object.set("step", RECORD_STEP);
    object.set("movedAside", names_array(record.movedAside));
    object.set("created", names_array(record.created));
    object.set("createdWhileEmpty", names_array(record.createdWhileEmpty));
    return common::to_json_string(object);
}

// On false, `names` may already hold the entries before the bad one; read_record drops the whole
// record then.
bool read_names(const common::JsonValue& object, std::string_view key,
                std::vector<std::string>& names) {
    const common::JsonValue* array = object.find(key);
    if (!array || !array->is_array()) return false;
    for (const common::JsonValue& name : array->as_array()) {
        if (!name.is_string() || !is_plain_entry_name(name.as_string())) return false;
        names.push_back(name.as_string());
    }
    return true;
}

// The record of the set-aside `folder`, when it holds one of ours whole.
std::optional<StartSetAsideRecord> read_record(const std::string& folder) {
    common::Result<std::vector<uint8_t>> bytes =
        common::read_regular_file(joined(folder, RECORD_NAME), RECORD_MAX_BYTES);
    if (!bytes.ok()) return std::nullopt;
    common::Result<common::JsonValue> value = common::parse_json_value(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!value.ok() || !value->is_object()) return std::nullopt;
    const common::JsonValue* step = value->find("step");
    if (!step || !step->is_string() || step->as_string() != RECORD_STEP) return std::nullopt;
    StartSetAsideRecord record;
    if (!read_names(*value, "movedAside", record.movedAside) ||
        !read_names(*value, "created", record.created) ||
        !read_names(*value, "createdWhileEmpty", record.createdWhileEmpty))
        return std::nullopt;
    return record;
}

// Removes the entries the record moved into `folder`, then the record and
// the folder. Something else found in it is left, and so is the folder.
void remove_set_aside(const std::string& folder, const StartSetAsideRecord& record) {
    // The record goes after the entries, so a removal cut short can be repeated from it; names
    // already gone are skipped.
    for (const std::string& name : record.movedAside) {
        const std::string path = joined(folder, name);
        const std::optional<struct stat> info = entry_status(path);
        if (info && !S_ISDIR(info->st_mode)) (void)::unlink(path.c_str());
    }
    (void)::unlink(joined(folder, RECORD_NAME).c_str());
    (void)::rmdir(folder.c_str());
}

// A set-aside of ours without a record died while its record was written,
// before anything was moved: it holds at most the record's temporary file.
void remove_set_aside_without_record(const std::string& folder) {
    // Gives ".set-aside.json.", so ".set-aside.json.x.tmp" matches while "set-aside.json" itself,
    // without the leading dot, does not.
    const std::string temporary_prefix = std::string(".") + RECORD_NAME + ".";
    std::vector<std::string> temporaries;
    {
        const std::unique_ptr<DIR, int (*)(DIR*)> entries(::opendir(folder.c_str()), ::closedir);
        if (!entries) return;
        while (const dirent* entry = ::readdir(entries.get())) {
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            // One entry of another kind ends the whole attempt. Deleting waits until the scan is
            // over, so nothing has been removed by then.
            if (!name.starts_with(temporary_prefix) || !name.ends_with(".tmp")) return;
            temporaries.emplace_back(name);
        }
    }
    for (const std::string& name : temporaries) (void)::unlink(joined(folder, name).c_str());
    (void)::rmdir(folder.c_str());
}

}  // namespace

std::string start_set_aside_kept_text(const std::string& folder) {
    return "the meeting's earlier files could not all be put back; they are kept in " + folder;
}

common::Result<StartSetAside> create_start_set_aside(const std::string& directory,
                                                     StartSetAsideRecord record) {
    StartSetAside set_aside{
        .directory = directory,
        .folder = joined(directory, std::string(SET_ASIDE_PREFIX) + common::new_uuid_v4()),
        .record = std::move(record),
    };
    // mkdir fails on an existing path, so a set-aside is not built inside a folder that was
    // already there.
    if (::mkdir(set_aside.folder.c_str(), 0777) != 0) return common::Error::from_errno(errno);
    // Flushes the meeting folder, which holds the new folder's entry; without it a crash could
    // lose the folder along with its record.
    common::Status written = common::fsync_parent_directory(set_aside.folder);
    if (written.ok())
        written = common::replace_whole_file(joined(set_aside.folder, RECORD_NAME),
                                             serialize_record(set_aside.record));
    // rmdir takes away just an empty folder. If the failed write left a temporary file, the folder
    // stays for settle_start_set_asides.
    if (!written.ok()) {
        (void)::rmdir(set_aside.folder.c_str());
        return std::move(written).error();
    }
    return set_aside;
}

// Each listed name must exist, since renaming a missing one fails. A failure leaves earlier
// entries aside: with a, b, c and an error at b, a has moved, and put_back_start_set_aside returns
// a and skips b and c.
common::Status move_into_start_set_aside(const StartSetAside& set_aside) {
    for (const std::string& name : set_aside.record.movedAside) {
        if (::rename(joined(set_aside.directory, name).c_str(),
                     joined(set_aside.folder, name).c_str()) != 0)
            return common::Error::from_errno(errno);
    }
    // Both folders' entries reach the disk before the start writes anew.
    QUORVEL_TRY(common::fsync_parent_directory(joined(set_aside.folder, RECORD_NAME)));
    // The call flushes the parent of the path it is given: the record's path stands for the
    // set-aside folder, and the set-aside's own path for the meeting folder.
    return common::fsync_parent_directory(set_aside.folder);
}

// Can be run again after a partial failure, because each step first checks what is still there. A
// name must not stand in both movedAside and created: it would be put back by the first loop and
// unlinked by the second.
common::Status put_back_start_set_aside(const StartSetAside& set_aside) {
    std::optional<common::Error> failure;
    for (const std::string& name : set_aside.record.movedAside) {
        const std::string aside = joined(set_aside.folder, name);
        // Gone from the set-aside: never moved, or already back.
        if (!entry_status(aside)) continue;
        // The rename replaces whatever file the start wrote under that name. The first error is
        // kept and the loop goes on, so one stuck file does not hold back the others.
        if (::rename(aside.c_str(), joined(set_aside.directory, name).c_str()) != 0 && !failure)
            failure = common::Error::from_errno(errno);
    }
    for (const std::string& name : set_aside.record.created) {
        const std::string path = joined(set_aside.directory, name);
        const std::optional<struct stat> info = entry_status(path);
        if (info && !S_ISDIR(info->st_mode)) (void)::unlink(path.c_str());
    }
    for (const std::string& name : set_aside.record.createdWhileEmpty) {
        const std::string path = joined(set_aside.directory, name);
        const std::optional<struct stat> info = entry_status(path);
        // A file of 0 bytes is removed, one of 1 byte is kept as somebody's content.
        if (info && S_ISREG(info->st_mode) && info->st_size == 0) (void)::unlink(path.c_str());
    }
    // The renames must be on disk before the record is unlinked, or a crash could leave files
    // aside with no record to return them.
    const common::Status flushed = common::fsync_parent_directory(set_aside.folder);
    if (!failure && !flushed.ok()) failure = flushed.error();
    // Returning here keeps folder and record, from which a later settling can try again.
    if (failure) return failure->context(start_set_aside_kept_text(set_aside.folder));
    // All of it is back: the record has nothing left to undo.
    (void)::unlink(joined(set_aside.folder, RECORD_NAME).c_str());
    (void)::rmdir(set_aside.folder.c_str());
    (void)common::fsync_parent_directory(set_aside.folder);
    return common::Ok{};
}

// Both error returns leave the folder under its unfinished name, so the same StartSetAside can
// still be passed to put_back_start_set_aside.
common::Status discard_start_set_aside(const StartSetAside& set_aside) {
    const std::string discarded = set_aside.folder + std::string(DISCARDED_SUFFIX);
    // One rename decides: from here on nothing is put back.
    if (::rename(set_aside.folder.c_str(), discarded.c_str()) != 0)
        return common::Error::from_errno(errno);
    if (common::Status flushed = common::fsync_parent_directory(discarded); !flushed.ok()) {
        // Not known to be on disk: undone, so that the start can still be
        // rolled back. A rename that cannot be undone leaves it given up.
        if (::rename(discarded.c_str(), set_aside.folder.c_str()) == 0) return flushed;
    }
    // A removal that stops halfway does no harm to the outcome: the name now reads as Discarded,
    // so later settling goes on removing and does not put back.
    remove_set_aside(discarded, set_aside.record);
    return common::Ok{};
}

common::Status settle_start_set_asides(const std::string& directory) {
    // Names are gathered first because settling renames and removes entries of the directory being
    // read.
    std::vector<std::string> names;
    {
        const std::unique_ptr<DIR, int (*)(DIR*)> entries(::opendir(directory.c_str()), ::closedir);
        // A folder that cannot be opened, for instance because it does not exist yet, counts as
        // having nothing to settle.
        if (!entries) return common::Ok{};
        while (const dirent* entry = ::readdir(entries.get())) {
            if (state_of_name(entry->d_name) != SetAsideState::NotOurs)
                names.emplace_back(entry->d_name);
        }
    }
    for (const std::string& name : names) {
        const std::string path = joined(directory, name);
        const std::optional<struct stat> info = entry_status(path);
        if (!info || !S_ISDIR(info->st_mode)) continue;
        const std::optional<StartSetAsideRecord> record = read_record(path);
        // This test comes before the state, so a discarded folder whose record is already gone is
        // handled here too.
        if (!record) {
            remove_set_aside_without_record(path);
        } else if (state_of_name(name) == SetAsideState::Discarded) {
            remove_set_aside(path, *record);
        } else {
            // The first put-back that fails ends the call, and set-asides later in the list wait
            // for the next one.
            QUORVEL_TRY(put_back_start_set_aside(
                StartSetAside{.directory = directory, .folder = path, .record = *record}));
        }
    }
    return common::Ok{};
}

}  // namespace quorvel::host

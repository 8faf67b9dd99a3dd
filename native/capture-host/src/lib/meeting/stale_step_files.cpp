/*
 * Finds and deletes leftovers of interrupted steps in a meeting folder, judging by name first and
 * by file type second. A name matches as a fixed step output, as a hidden UUID-tagged temporary of
 * a known file, or as a known conversion output with a process number. The sweep applies that test
 * to each directory entry and unlinks matches relative to the open folder.
 */
#include "lib/meeting/stale_step_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>

#include "quorvel/common/uuid.h"

namespace quorvel::host {

namespace {

// The files the host replaces whole through a temporary file beside them.
constexpr std::array<std::string_view, 9> REPLACED_FILES = {
    "metadata.json",        "speaker-map.json",       "transcript.jsonl",
    "stt-chunks.jsonl",     "speaker-segments.jsonl", "recording.mp3",
    "recording.resume.mp3", "resume-base.wav",        ".take-join.json",
};

// Step outputs that only live while their step runs.
constexpr std::array<std::string_view, 7> STEP_OUTPUTS = {
    "system-track.combining",
    "microphone-track.combining",
    "capture-temp.combining",
    "microphone-track.echo-free.wav",
    "microphone-track.echo-free.writing",
    "microphone-track.resume.echo-free.wav",
    "microphone-track.resume.echo-free.writing",
};

// The outputs `afconvert` writes: the recording and the decoded base.
constexpr std::array<std::string_view, 3> CONVERTED_FILES = {
    "recording.mp3", "recording.resume.mp3", "resume-base.wav"};

bool is_temporary_of_replaced_file(std::string_view name) {
    constexpr std::string_view SUFFIX = ".tmp";
    // The minimum counts the leading dot, the dot before the UUID, its 36 characters and the
    // suffix; it keeps the subtractions below from wrapping.
    if (name.size() < 1 + 1 + 36 + SUFFIX.size() || name.front() != '.' || !name.ends_with(SUFFIX))
        return false;
    const std::string_view inner = name.substr(1, name.size() - 1 - SUFFIX.size());
    // Counted from the end because file names contain dots themselves: with metadata.json inside,
    // inner has 13 + 1 + 36 = 50 characters and dot is 13.
    const size_t dot = inner.size() - 36 - 1;
    if (inner[dot] != '.' || !common::is_uuid_v4_text(inner.substr(dot + 1))) return false;
    return std::ranges::find(REPLACED_FILES, inner.substr(0, dot)) != REPLACED_FILES.end();
}

bool is_partial_conversion(std::string_view name) {
    constexpr std::string_view MARK = ".partial-";
    for (const std::string_view output : CONVERTED_FILES) {
        if (!name.starts_with(output) || !name.substr(output.size()).starts_with(MARK)) continue;
        const std::string_view pid = name.substr(output.size() + MARK.size());
        // No output name is a prefix of another, so the first match can decide. The empty check
        // matters because all_of is true for no characters.
        return !pid.empty() &&
               std::ranges::all_of(pid, [](char c) { return c >= '0' && c <= '9'; });
    }
    return false;
}

}  // namespace

bool is_stale_step_file_name(std::string_view name) {
    return std::ranges::find(STEP_OUTPUTS, name) != STEP_OUTPUTS.end() ||
           is_temporary_of_replaced_file(name) || is_partial_conversion(name);
}

void remove_stale_step_files(const std::string& directory) {
    // Closes the folder on every return; folder_fd below belongs to it and must not be closed
    // separately.
    const std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(directory.c_str()), ::closedir);
    if (!folder) return;
    const int folder_fd = ::dirfd(folder.get());
    while (const dirent* entry = ::readdir(folder.get())) {
        if (!is_stale_step_file_name(entry->d_name)) continue;
        struct stat info {};
        // Looks at a link itself, not its target, so a dangling link is still found and removing
        // it leaves the target alone.
        if (::fstatat(folder_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // A folder or a device of that name is not ours to remove.
        if (S_ISREG(info.st_mode) || S_ISLNK(info.st_mode))
            (void)::unlinkat(folder_fd, entry->d_name, 0);
    }
}

}  // namespace quorvel::host

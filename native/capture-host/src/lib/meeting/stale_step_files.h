#pragma once

#include <string>
#include <string_view>

namespace quorvel::host {

// Whether `name` is what a step of the host that died (or was killed) can
// leave in a meeting folder: the temporary ".{name}.{random}.tmp" of a
// file the host replaces whole, a merge's ".combining" file, the echo
// tool's output and its ".writing" file, or the ".partial-{pid}" output of
// an `afconvert` run over one of the host's files.
bool is_stale_step_file_name(std::string_view name);

// Deletes every such file (or link) in `directory`, ignoring failures; no
// other entry is touched. Runs while no step works in the folder.
void remove_stale_step_files(const std::string& directory);

}  // namespace quorvel::host

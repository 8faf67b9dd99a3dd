/*
 * Reads a meeting file whole through a bounded reader that refuses links, with a lenient variant
 * that turns most failures into an empty text.
 */
#include "lib/meeting/meeting_file_read.h"

#include <vector>

#include "quorvel/common/file_io.h"

namespace quorvel::host {

common::Result<std::string> read_meeting_file(const std::string& path) {
    auto bytes =
        common::read_regular_file(path, MEETING_FILE_MAX_BYTES, common::LinkPolicy::Refuse);
    if (!bytes.ok()) {
        if (common::is_file_too_large(bytes.error())) return std::move(bytes).error().context(path);
        return std::move(bytes).error();
    }
    return std::string(bytes->begin(), bytes->end());
}

common::Result<std::string> read_meeting_file_or_empty(const std::string& path) {
    auto text = read_meeting_file(path);
    if (text.ok()) return text;
    // The error already carries the path as context here, and the check still has to recognise it.
    if (common::is_file_too_large(text.error())) return text;
    return std::string();
}

}  // namespace quorvel::host

/*
 * Keeps one number in a small JSON file, so that it outlives the process that worked it out. The
 * writer, the reader and the removal share one path builder, and the first two one key. The reader
 * checks the size, the JSON shape and the range, and turns whatever it cannot use into no value.
 */
#include "lib/resume/unjoined_take_record.h"

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string_view>

#include "quorvel/common/file_io.h"
#include "quorvel/common/file_write.h"
#include "quorvel/common/json_value.h"

namespace quorvel::host {

namespace {

constexpr const char* OFFSET_KEY = "offsetSeconds";
// Far more than the record ever holds; a larger file is not one.
constexpr size_t RECORD_MAX_BYTES = 4096;

}  // namespace

std::string unjoined_take_record_path(const std::string& directory) {
    return (std::filesystem::path(directory) / "resume-take.json").string();
}

common::Status write_unjoined_take_offset(const std::string& directory, double offset_seconds) {
    common::JsonValue record = common::JsonValue::object();
    record.set(OFFSET_KEY, offset_seconds);
    return common::replace_whole_file(unjoined_take_record_path(directory),
                                      common::to_json_string(record));
}

// 0 is a valid offset, so callers must test the optional and not the number; a missing file and a
// damaged one look alike to them.
std::optional<double> read_unjoined_take_offset(const std::string& directory) {
    auto bytes = common::read_regular_file(unjoined_take_record_path(directory), RECORD_MAX_BYTES);
    if (!bytes.ok()) return std::nullopt;
    auto record = common::parse_json_value(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!record.ok() || !record->is_object()) return std::nullopt;
    const common::JsonValue* offset = record->find(OFFSET_KEY);
    if (offset == nullptr || !offset->is_number()) return std::nullopt;
    const double seconds = offset->as_f64();
    // NaN needs the finite test, because NaN < 0.0 is false.
    if (!std::isfinite(seconds) || seconds < 0.0) return std::nullopt;
    return seconds;
}

void remove_unjoined_take_record(const std::string& directory) {
    ::unlink(unjoined_take_record_path(directory).c_str());
}

}  // namespace quorvel::host

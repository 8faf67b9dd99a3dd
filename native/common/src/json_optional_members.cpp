/*
 * Writes an optional string as an object member: without a value, one function omits the key and
 * the other writes null, while an empty string is still written as a string.
 */
#include "quorvel/common/json_optional_members.h"

namespace quorvel::common {

void write_optional_string_member(JsonWriter& writer, std::string_view key,
                                  const std::optional<std::string>& value) {
    if (value) writer.key(key).string_value(*value);
}

void write_string_or_null_member(JsonWriter& writer, std::string_view key,
                                 const std::optional<std::string>& value) {
    writer.key(key);
    if (value) {
        writer.string_value(*value);
    } else {
        writer.null_value();
    }
}

}  // namespace quorvel::common

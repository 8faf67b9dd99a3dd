#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "quorvel/common/json_writer.h"

namespace quorvel::common {

// The two ways records write an optional string member: left out when it
// has no value, or written as null.
void write_optional_string_member(JsonWriter& writer, std::string_view key,
                                  const std::optional<std::string>& value);
void write_string_or_null_member(JsonWriter& writer, std::string_view key,
                                 const std::optional<std::string>& value);

}  // namespace quorvel::common

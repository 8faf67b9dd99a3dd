#pragma once

#include <string>
#include <string_view>

namespace quorvel::common {

// Appends `text` in double quotes, escaping the quote, the backslash and
// control characters (\n \r \t \0, others as \u{x}): the form error
// messages use to show a name or a value exactly.
void append_debug_quoted(std::string& out, std::string_view text);

}  // namespace quorvel::common

#pragma once

#include <string>
#include <string_view>

namespace quorvel::common {

// Full Unicode lower-casing (language-neutral, with the special mappings
// that change a string's length). Invalid UTF-8 sequences become U+FFFD.
std::string to_unicode_lower(std::string_view text);

}  // namespace quorvel::common

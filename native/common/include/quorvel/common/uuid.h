#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::common {

// A random version-4 UUID from the kernel's cryptographic random source,
// as 36 lower-case characters in the 8-4-4-4-12 form.
std::string new_uuid_v4();

// The textual form of 16 random bytes with the version and variant bits set.
std::string format_uuid_v4(std::array<uint8_t, 16> bytes);

// Whether `text` has that form: 36 lower-case characters in the 8-4-4-4-12
// form with version 4 and the RFC variant.
bool is_uuid_v4_text(std::string_view text);

}  // namespace quorvel::common

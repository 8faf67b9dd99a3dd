#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace quorvel::common {

// A random version-4 UUID from the kernel's cryptographic random source,
// as 36 lower-case characters in the 8-4-4-4-12 form.
std::string new_uuid_v4();

// The textual form of 16 random bytes with the version and variant bits set.
std::string format_uuid_v4(std::array<uint8_t, 16> bytes);

}  // namespace quorvel::common

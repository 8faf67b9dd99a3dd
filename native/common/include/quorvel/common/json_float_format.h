#pragma once

#include <cstddef>
#include <string>

namespace quorvel::common {

// Appends the JSON form of a 64-bit float: the shortest decimal that reads
// back as the same value, in plain notation with at least one digit after
// the point when the decimal exponent lies in -5..15 (0.0, 12.34, 0.00001),
// otherwise as digits, "e", sign and exponent (1e-6, 2.5e+16). A value that
// is not finite is written as null; negative zero as -0.0.
void append_json_f64(std::string& out, double value);

// The same for a 32-bit float: its own shortest digits, plain window -6..12.
void append_json_f32(std::string& out, float value);

// Room write_json_f32 may use, more than the longest form.
inline constexpr size_t JSON_F32_MAX_BYTES = 32;

// The longest form of a 16-bit sample divided by 32768, the host's audio
// samples: -0.000091552734.
inline constexpr size_t JSON_PCM16_SAMPLE_MAX_BYTES = 15;

// The form of append_json_f32 written at `out`, which has room for
// JSON_F32_MAX_BYTES; returns the end of the form. For loops over many
// values that size their buffer themselves.
char* write_json_f32(char* out, float value);

}  // namespace quorvel::common

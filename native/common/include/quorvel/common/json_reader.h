#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/common/error.h"
#include "quorvel/common/result.h"

namespace quorvel::common {

// Arrays and objects may nest at most this many levels minus one.
inline constexpr int JSON_RECURSION_LIMIT = 128;

// A number as the reader classifies it: integers without sign as Unsigned,
// negative integers as Signed, everything else (fraction, exponent, -0,
// integers beyond 64 bits) as Float.
struct JsonNumber {
    enum class Kind { Unsigned, Signed, Float };
    Kind kind = Kind::Unsigned;
    uint64_t unsigned_value = 0;
    int64_t signed_value = 0;
    double float_value = 0.0;
};

// A cursor over one JSON text. It decodes values straight from the bytes
// and reports failures as "{message} at line {line} column {column}":
// syntax errors at the offending byte, typed-decoding errors at the last
// byte already read. After any failure the reader must not be used again.
//
// Containers are walked with begin_array/next_element and
// begin_object/next_key/object_colon; json_record.h builds records on top.
class JsonReader {
public:
    explicit JsonReader(std::string_view input);

    // Succeeds when only white space is left ("trailing characters").
    Status finish();

    // Skips white space and returns the next byte without consuming it;
    // fails with "EOF while parsing a value" at the end of the input.
    Result<char> peek_value();

    // Consumes a `null` if one comes next; returns whether it did.
    Result<bool> read_null();
    // Reads `null` ("unit" is the expectation otherwise).
    Status read_unit();

    Status read_bool(bool& out);
    Status read_string(std::string& out);
    // The decoded string, valid until the next call on this reader.
    Result<std::string_view> read_str(std::string_view expected = "a string");

    // Integers of the wanted width; out of range is "invalid value", a
    // fraction or exponent "invalid type". Defined for 8 to 64 bits.
    template <typename Int>
    Status read_integer(Int& out);
    // Any JSON number, converted to the nearest value of the type; f32
    // overflows to infinity, a number beyond the 64-bit range fails.
    Status read_f64(double& out);
    Status read_f32(float& out);
    // An array of numbers, each converted to the nearest 32-bit float.
    Status read_f32_array(std::vector<float>& out);
    // Any number as classified above; other values fail with `expected`.
    Result<JsonNumber> read_number(std::string_view expected);

    // '[' ... : each next_element() either says an element follows (read it
    // next) or consumes the closing bracket and returns false. end_array()
    // closes an array after a fixed number of elements ("trailing comma",
    // "trailing characters" for more).
    Status begin_array(std::string_view expected);
    Result<bool> next_element();
    Status end_array();

    // '{' ... : next_key() reads the next key (or consumes the closing brace
    // and returns false); object_colon() then reads the ':' before its value.
    // The key view is valid until the next call on this reader.
    Status begin_object(std::string_view expected);
    Result<bool> next_key(std::string_view& key);
    Status object_colon();

    // Opens a record given as an object or as an array of its values;
    // returns true for the array form. Other values fail with `expected`.
    Result<bool> begin_record(std::string_view expected);

    // Skips one complete value (checked as strictly as a read value).
    Status skip_value();

    // An enumeration value without data, given as "name" or {"name": null};
    // returns the index of the name in `names`.
    Result<size_t> read_unit_variant(std::span<const std::string_view> names);

    // Errors at the last byte read and at the next byte.
    Error error_here(std::string_view message) const;
    Error error_at_next(std::string_view message) const;
    // "invalid type: {found}, expected {expected}" for the value that comes
    // next (it is consumed to describe it; its own syntax errors win).
    Error invalid_type(std::string_view expected);

    size_t offset() const { return static_cast<size_t>(cur_ - begin_); }

private:
    struct NumberText;

    bool skip_whitespace();
    Error error_at(const char* byte, std::string_view message) const;
    Error error_after(size_t consumed, std::string_view message) const;
    Status enter_container();
    Status parse_ident(std::string_view rest);
    Status scan_number(NumberText& text);
    Status convert_number(const NumberText& text, JsonNumber& out);
    Status convert_f32(const NumberText& text, float& out);
    Result<std::string_view> scan_string_body(bool keep);
    Status parse_escape(const char*& p, bool keep);
    Error integer_out_of_range(const JsonNumber& number, std::string_view expected);

    const char* begin_;
    const char* cur_;
    const char* end_;
    int remaining_depth_ = JSON_RECURSION_LIMIT;
    // True right after '[' or '{', when no comma may come before an element.
    bool container_start_ = false;
    std::string scratch_;
};

// Formats for {found} in type errors.
std::string describe_json_number(const JsonNumber& number);
// The string quoted with escapes for quotes, backslashes and control
// characters, as type errors show it (string "a\"b").
std::string describe_json_string(std::string_view text);

}  // namespace quorvel::common

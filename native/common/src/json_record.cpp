/*
 * Words the errors for record members that are absent, repeated or too few, and has the reader
 * turn each text into an Error through error_here.
 */
#include "quorvel/common/json_record.h"

namespace quorvel::common {

Error json_missing_field(const JsonReader& reader, std::string_view name) {
    std::string message = "missing field `";
    message += name;
    message += '`';
    return reader.error_here(message);
}

Error json_duplicate_field(const JsonReader& reader, std::string_view name) {
    std::string message = "duplicate field `";
    message += name;
    message += '`';
    return reader.error_here(message);
}

// field_count is the full number of fields, optional ones included: two elements for a four-field
// record give "invalid length 2, expected struct Outer with 4 elements".
Error json_invalid_length(const JsonReader& reader, size_t length, std::string_view expecting,
                          size_t field_count) {
    std::string message = "invalid length " + std::to_string(length) + ", expected ";
    message += expecting;
    message += " with " + std::to_string(field_count) + " elements";
    return reader.error_here(message);
}

}  // namespace quorvel::common

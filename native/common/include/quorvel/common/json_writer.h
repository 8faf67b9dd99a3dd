#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::common {

enum class JsonStyle {
    Compact,  // no white space between tokens
    Pretty,   // one member or element per line, two spaces per level
};

// Appends `text` as a JSON string: only the quotation mark, the backslash
// and characters below U+0020 are escaped (\b \t \n \f \r, else \u00xx);
// everything else, '/' and U+007F included, is copied as it is.
void append_json_string(std::string& out, std::string_view text);

// Streams one JSON value into a caller's buffer (appending to it). The
// caller writes keys in the order it wants them; the writer places commas,
// colons and, in the pretty style, line breaks and indentation.
class JsonWriter {
public:
    explicit JsonWriter(std::string& out, JsonStyle style = JsonStyle::Compact);

    JsonWriter& begin_object();
    JsonWriter& end_object();
    JsonWriter& begin_array();
    JsonWriter& end_array();
    // The next value written is this key's value.
    JsonWriter& key(std::string_view name);

    JsonWriter& null_value();
    JsonWriter& bool_value(bool value);
    JsonWriter& string_value(std::string_view value);
    JsonWriter& int_value(int64_t value);
    JsonWriter& uint_value(uint64_t value);
    // Floats in the forms of append_json_f64 / append_json_f32.
    JsonWriter& f64_value(double value);
    JsonWriter& f32_value(float value);
    // An array of 32-bit samples, each widened and written as a 64-bit
    // float (0.1f is written 0.10000000149011612).
    JsonWriter& f32_array_as_f64(std::span<const float> values);
    // An array of 32-bit floats, each in its own shortest form.
    JsonWriter& f32_array(std::span<const float> values);

    std::string& buffer() { return out_; }

private:
    void before_value();
    void before_member();
    void newline_indent();

    std::string& out_;
    bool pretty_;
    bool after_key_ = false;
    // Per open container: whether it holds a member or element yet.
    std::vector<bool> has_content_;
};

}  // namespace quorvel::common

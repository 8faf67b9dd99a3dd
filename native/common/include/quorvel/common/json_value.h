#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quorvel/common/json_reader.h"
#include "quorvel/common/json_writer.h"
#include "quorvel/common/result.h"

namespace quorvel::common {

// A JSON value whose objects keep their members in insertion order, for
// the places that keep members they do not know or need sorted keys.
// Integers stay integers (non-negative ones Unsigned, negative ones
// Signed); other numbers are 64-bit floats.
class JsonValue {
public:
    using Array = std::vector<JsonValue>;
    using Member = std::pair<std::string, JsonValue>;
    using Object = std::vector<Member>;
    enum class Kind { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

    JsonValue() = default;
    JsonValue(std::nullptr_t) {}
    JsonValue(bool value) : data_(value) {}
    JsonValue(int value) : JsonValue(static_cast<int64_t>(value)) {}
    JsonValue(int64_t value);
    JsonValue(uint64_t value) : data_(value) {}
    JsonValue(double value) : data_(value) {}
    JsonValue(const char* value) : data_(std::string(value)) {}
    JsonValue(std::string_view value) : data_(std::string(value)) {}
    JsonValue(std::string value) : data_(std::move(value)) {}
    JsonValue(Array value) : data_(std::move(value)) {}
    JsonValue(Object value) : data_(std::move(value)) {}

    static JsonValue array() { return JsonValue(Array{}); }
    static JsonValue object() { return JsonValue(Object{}); }

    Kind kind() const { return static_cast<Kind>(data_.index()); }
    bool is_null() const { return kind() == Kind::Null; }
    bool is_bool() const { return kind() == Kind::Bool; }
    bool is_number() const;
    bool is_string() const { return kind() == Kind::String; }
    bool is_array() const { return kind() == Kind::Array; }
    bool is_object() const { return kind() == Kind::Object; }

    // Accessors for the kind the value holds (checked by assertion).
    bool as_bool() const { return std::get<bool>(data_); }
    uint64_t as_unsigned() const { return std::get<uint64_t>(data_); }
    int64_t as_signed() const { return std::get<int64_t>(data_); }
    // Any number as a 64-bit float.
    double as_f64() const;
    const std::string& as_string() const { return std::get<std::string>(data_); }
    const Array& as_array() const { return std::get<Array>(data_); }
    Array& as_array() { return std::get<Array>(data_); }
    const Object& as_object() const { return std::get<Object>(data_); }
    Object& as_object() { return std::get<Object>(data_); }

    // Object members: lookup, and set (replaces in place or appends).
    const JsonValue* find(std::string_view key) const;
    JsonValue* find(std::string_view key);
    JsonValue& set(std::string key, JsonValue value);
    // Array elements.
    JsonValue& push_back(JsonValue value);

    // Reorders the members of this object and of every nested object by key,
    // ascending byte order.
    void sort_keys();
    JsonValue sorted_keys() const;

    bool operator==(const JsonValue& other) const;

private:
    std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, Array, Object> data_;
};

// Reads one value at the reader's position; a repeated key keeps its first
// place and takes the last value.
Status json_read(JsonReader& reader, JsonValue& out);
// A whole document holding exactly one value.
Result<JsonValue> parse_json_value(std::string_view text);

void write_json_value(JsonWriter& writer, const JsonValue& value);
std::string to_json_string(const JsonValue& value, JsonStyle style = JsonStyle::Compact);

}  // namespace quorvel::common

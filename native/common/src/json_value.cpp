/*
 * Holds a JSON document as a tree of variant values and moves it between text and memory.
 * parse_json_value drives json_read, which picks a branch from the next character, lets the
 * JsonReader consume the token and recurses for elements and members; to_json_string goes the
 * other way, with write_json_value walking the tree and feeding a JsonWriter. Objects are
 * sequences of key and value pairs, so lookup is linear and output keeps insertion order unless
 * the keys are sorted. Integers and doubles stay separate kinds through a round trip.
 */
#include "quorvel/common/json_value.h"

#include <algorithm>
#include <cassert>

namespace quorvel::common {

// Non-negative values go into the unsigned alternative, so a 1 set from code equals a 1 read from
// text. The signed alternative is left for negatives such as -2.
JsonValue::JsonValue(int64_t value) {
    if (value >= 0) {
        data_ = static_cast<uint64_t>(value);
    } else {
        data_ = value;
    }
}

bool JsonValue::is_number() const {
    const Kind k = kind();
    return k == Kind::Unsigned || k == Kind::Signed || k == Kind::Float;
}

// Integers beyond 2^53 may round to a neighbouring double. Kinds that are not numbers also reach
// the default branch, where std::get throws, so callers check is_number() first.
double JsonValue::as_f64() const {
    switch (kind()) {
        case Kind::Unsigned:
            return static_cast<double>(as_unsigned());
        case Kind::Signed:
            return static_cast<double>(as_signed());
        default:
            return std::get<double>(data_);
    }
}

const JsonValue* JsonValue::find(std::string_view key) const {
    for (const Member& member : as_object()) {
        if (member.first == key) return &member.second;
    }
    return nullptr;
}

JsonValue* JsonValue::find(std::string_view key) {
    // Casting const away is legal because this overload runs on a non-const object.
    return const_cast<JsonValue*>(std::as_const(*this).find(key));
}

// A key already present keeps its position and takes the new value; a new key goes to the end. The
// returned reference, like a pointer from find, may dangle once another member is appended.
JsonValue& JsonValue::set(std::string key, JsonValue value) {
    if (JsonValue* existing = find(key)) {
        *existing = std::move(value);
        return *existing;
    }
    return as_object().emplace_back(std::move(key), std::move(value)).second;
}

JsonValue& JsonValue::push_back(JsonValue value) {
    return as_array().emplace_back(std::move(value));
}

void JsonValue::sort_keys() {
    if (is_array()) {
        for (JsonValue& element : as_array()) element.sort_keys();
    } else if (is_object()) {
        Object& members = as_object();
        // std::string compares bytes as unsigned, so "Zeta" (0x5A) comes before "artifactNames"
        // (0x61), and a key starting with 0xC3 comes after both.
        std::stable_sort(members.begin(), members.end(),
                         [](const Member& a, const Member& b) { return a.first < b.first; });
        for (Member& member : members) member.second.sort_keys();
    }
}

JsonValue JsonValue::sorted_keys() const {
    JsonValue copy = *this;
    copy.sort_keys();
    return copy;
}

// The alternatives must match before contents are compared: Unsigned 1 differs from Float 1.0.
// Objects compare as sequences, so the same members in another order are unequal.
bool JsonValue::operator==(const JsonValue& other) const { return data_ == other.data_; }

// Assigns out only once a value has been read whole, so after an error it still holds what it held
// before.
Status json_read(JsonReader& reader, JsonValue& out) {
    QUORVEL_ASSIGN_OR_RETURN(const char next, reader.peek_value());
    switch (next) {
        case 'n':
            QUORVEL_TRY(reader.read_unit());
            out = JsonValue();
            return Ok{};
        case 't':
        case 'f': {
            bool value;
            QUORVEL_TRY(reader.read_bool(value));
            out = JsonValue(value);
            return Ok{};
        }
        case '"': {
            QUORVEL_ASSIGN_OR_RETURN(const std::string_view text, reader.read_str());
            out = JsonValue(text);
            return Ok{};
        }
        case '[': {
            QUORVEL_TRY(reader.begin_array("a sequence"));
            JsonValue::Array elements;
            for (;;) {
                QUORVEL_ASSIGN_OR_RETURN(const bool more, reader.next_element());
                if (!more) break;
                // The reference to the new element stays valid during the recursion, because
                // nested arrays grow their own vectors.
                QUORVEL_TRY(json_read(reader, elements.emplace_back()));
            }
            out = JsonValue(std::move(elements));
            return Ok{};
        }
        case '{': {
            QUORVEL_TRY(reader.begin_object("a map"));
            JsonValue object = JsonValue::object();
            std::string_view key_view;
            for (;;) {
                QUORVEL_ASSIGN_OR_RETURN(const bool more, reader.next_key(key_view));
                if (!more) break;
                // Takes an owned copy of the name before the reader moves on to the value.
                std::string key(key_view);
                QUORVEL_TRY(reader.object_colon());
                JsonValue value;
                QUORVEL_TRY(json_read(reader, value));
                // Going through set rather than appending keeps a repeated key from producing two
                // members.
                object.set(std::move(key), std::move(value));
            }
            out = std::move(object);
            return Ok{};
        }
        default:
            break;
    }
    // A number starts with a minus sign or a digit; other characters, such as + or ], are reported
    // here.
    if (next != '-' && (next < '0' || next > '9')) return reader.error_at_next("expected value");
    QUORVEL_ASSIGN_OR_RETURN(const JsonNumber number, reader.read_number("a number"));
    switch (number.kind) {
        case JsonNumber::Kind::Unsigned:
            out = JsonValue(number.unsigned_value);
            break;
        case JsonNumber::Kind::Signed:
            out = JsonValue(number.signed_value);
            break;
        case JsonNumber::Kind::Float:
            out = JsonValue(number.float_value);
            break;
    }
    return Ok{};
}

Result<JsonValue> parse_json_value(std::string_view text) {
    JsonReader reader(text);
    JsonValue value;
    QUORVEL_TRY(json_read(reader, value));
    // An error from finish discards the value even though it was parsed completely.
    QUORVEL_TRY(reader.finish());
    return value;
}

// Writes at the writer's current position, so a value can also be placed inside a larger document,
// for example right after a key.
void write_json_value(JsonWriter& writer, const JsonValue& value) {
    switch (value.kind()) {
        case JsonValue::Kind::Null:
            writer.null_value();
            return;
        case JsonValue::Kind::Bool:
            writer.bool_value(value.as_bool());
            return;
        case JsonValue::Kind::Unsigned:
            writer.uint_value(value.as_unsigned());
            return;
        case JsonValue::Kind::Signed:
            writer.int_value(value.as_signed());
            return;
        case JsonValue::Kind::Float:
            writer.f64_value(value.as_f64());
            return;
        case JsonValue::Kind::String:
            writer.string_value(value.as_string());
            return;
        case JsonValue::Kind::Array:
            writer.begin_array();
            for (const JsonValue& element : value.as_array()) write_json_value(writer, element);
            writer.end_array();
            return;
        case JsonValue::Kind::Object:
            writer.begin_object();
            for (const auto& [key, member] : value.as_object()) {
                writer.key(key);
                write_json_value(writer, member);
            }
            writer.end_object();
            return;
    }
}

std::string to_json_string(const JsonValue& value, JsonStyle style) {
    std::string out;
    JsonWriter writer(out, style);
    write_json_value(writer, value);
    return out;
}

}  // namespace quorvel::common

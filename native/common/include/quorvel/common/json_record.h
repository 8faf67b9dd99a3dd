#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/common/json_reader.h"

namespace quorvel::common {

// Typed reading of records straight from a JsonReader.
//
// A record type describes its members once, in declaration order:
//
//   constexpr JsonField<Point> POINT_FIELDS[] = {
//       json_required<&Point::x>("x"),
//       json_optional<&Point::label>("label"),
//   };
//   constexpr JsonRecord<Point> POINT{"struct Point", POINT_FIELDS, 2};
//   Status json_read(JsonReader& r, Point& p) { return read_json_record(r, POINT, p); }
//
// Members are read with the json_read overload of their type, found by
// argument-dependent lookup, so records nest and an enumeration or other
// special member only needs its own json_read. Declare the json_read of a
// nested record before a table that uses it.

// ---- json_read for the value types records are built from ----------------

inline Status json_read(JsonReader& reader, bool& out) { return reader.read_bool(out); }
inline Status json_read(JsonReader& reader, int32_t& out) { return reader.read_integer(out); }
inline Status json_read(JsonReader& reader, int64_t& out) { return reader.read_integer(out); }
inline Status json_read(JsonReader& reader, uint32_t& out) { return reader.read_integer(out); }
inline Status json_read(JsonReader& reader, uint64_t& out) { return reader.read_integer(out); }
inline Status json_read(JsonReader& reader, double& out) { return reader.read_f64(out); }
inline Status json_read(JsonReader& reader, float& out) { return reader.read_f32(out); }
inline Status json_read(JsonReader& reader, std::string& out) { return reader.read_string(out); }
inline Status json_read(JsonReader& reader, std::vector<float>& out) {
    return reader.read_f32_array(out);
}

// `null` is absence; anything else is read as the value type.
template <typename T>
Status json_read(JsonReader& reader, std::optional<T>& out) {
    QUORVEL_ASSIGN_OR_RETURN(const bool is_null, reader.read_null());
    if (is_null) {
        out.reset();
        return Ok{};
    }
    out.emplace();
    return json_read(reader, *out);
}

template <typename T>
Status json_read(JsonReader& reader, std::vector<T>& out) {
    QUORVEL_TRY(reader.begin_array("a sequence"));
    out.clear();
    for (;;) {
        QUORVEL_ASSIGN_OR_RETURN(const bool more, reader.next_element());
        if (!more) return Ok{};
        QUORVEL_TRY(json_read(reader, out.emplace_back()));
    }
}

// ---- record descriptions --------------------------------------------------

template <typename Record>
struct JsonField {
    std::string_view name;
    Status (*read)(JsonReader&, Record&);
    // A missing required key fails with "missing field"; an optional one
    // keeps the value the record was constructed with.
    bool required;
};

template <typename Record>
struct JsonRecord {
    std::string_view expecting;  // "struct Name", as type errors name it
    std::span<const JsonField<Record>> fields;
    // Elements the array form must hold; later ones keep their defaults.
    size_t min_array_length;
};

template <typename>
struct JsonMemberTraits;
template <typename Record, typename Value>
struct JsonMemberTraits<Value Record::*> {
    using RecordType = Record;
};

template <auto Member>
using JsonMemberRecord = typename JsonMemberTraits<decltype(Member)>::RecordType;

template <auto Member>
constexpr JsonField<JsonMemberRecord<Member>> json_member(std::string_view name, bool required) {
    return {name,
            [](JsonReader& reader, JsonMemberRecord<Member>& record) -> Status {
                return json_read(reader, record.*Member);
            },
            required};
}

template <auto Member>
constexpr JsonField<JsonMemberRecord<Member>> json_required(std::string_view name) {
    return json_member<Member>(name, true);
}

template <auto Member>
constexpr JsonField<JsonMemberRecord<Member>> json_optional(std::string_view name) {
    return json_member<Member>(name, false);
}

// "missing field `x`", "duplicate field `x`", "invalid length k, expected
// struct X with n elements" at the reader's position.
Error json_missing_field(const JsonReader& reader, std::string_view name);
Error json_duplicate_field(const JsonReader& reader, std::string_view name);
Error json_invalid_length(const JsonReader& reader, size_t length, std::string_view expecting,
                          size_t field_count);

// Reads a record from an object (keys in any order, unknown keys skipped,
// repeated keys refused, required keys checked in declaration order) or
// from an array of its values in declaration order. `out` must hold the
// record's defaults when called.
template <typename Record>
Status read_json_record(JsonReader& reader, const JsonRecord<Record>& record, Record& out) {
    const auto fields = record.fields;
    assert(fields.size() <= 64);
    QUORVEL_ASSIGN_OR_RETURN(const bool as_array, reader.begin_record(record.expecting));
    if (as_array) {
        for (size_t i = 0; i < fields.size(); ++i) {
            QUORVEL_ASSIGN_OR_RETURN(const bool more, reader.next_element());
            if (!more) {
                if (i < record.min_array_length) {
                    return json_invalid_length(reader, i, record.expecting, fields.size());
                }
                return Ok{};
            }
            QUORVEL_TRY(fields[i].read(reader, out));
        }
        return reader.end_array();
    }

    uint64_t seen = 0;
    std::string_view key;
    for (;;) {
        QUORVEL_ASSIGN_OR_RETURN(const bool more, reader.next_key(key));
        if (!more) break;
        size_t index = 0;
        while (index < fields.size() && fields[index].name != key) ++index;
        if (index == fields.size()) {
            QUORVEL_TRY(reader.object_colon());
            QUORVEL_TRY(reader.skip_value());
            continue;
        }
        const uint64_t bit = uint64_t{1} << index;
        if (seen & bit) return json_duplicate_field(reader, fields[index].name);
        seen |= bit;
        QUORVEL_TRY(reader.object_colon());
        QUORVEL_TRY(fields[index].read(reader, out));
    }
    for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].required && !(seen & (uint64_t{1} << i))) {
            return json_missing_field(reader, fields[i].name);
        }
    }
    return Ok{};
}

// Reads a whole document holding exactly one value of T.
template <typename T>
Result<T> read_json_document(std::string_view text) {
    JsonReader reader(text);
    T value{};
    QUORVEL_TRY(json_read(reader, value));
    QUORVEL_TRY(reader.finish());
    return value;
}

}  // namespace quorvel::common

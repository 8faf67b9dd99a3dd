/*
 * Checks record reading through two sample structs, one nested in the other. Each struct has a
 * field table and a JsonRecord built on it, and its json_read overload hands both to
 * read_json_record. The tests feed whole documents to read_json_document in object form, matched
 * by key, and in array form, matched by table order, then compare the full struct or the full
 * error message.
 */
#include "quorvel/common/json_record.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvel::common {
namespace {

struct Inner {
    std::string name;
    bool flag = true;
    bool operator==(const Inner&) const = default;
};

// The defaults of ratio here and flag in Inner are not zero, so a member that keeps its default
// can be told from one that was cleared.
struct Outer {
    int32_t count = 0;
    std::optional<std::string> note;
    Inner inner;
    double ratio = 2.5;
    bool operator==(const Outer&) const = default;
};

Status json_read(JsonReader& reader, Inner& out);
Status json_read(JsonReader& reader, Outer& out);

constexpr JsonField<Inner> INNER_FIELDS[] = {
    json_required<&Inner::name>("name"),
    json_optional<&Inner::flag>("flag"),
};
constexpr JsonRecord<Inner> INNER{"struct Inner", INNER_FIELDS, 1};

// The order of the entries is the order of the elements in the array form, so moving one changes
// which arrays are accepted.
constexpr JsonField<Outer> OUTER_FIELDS[] = {
    json_required<&Outer::count>("count"),
    json_optional<&Outer::note>("note"),
    json_required<&Outer::inner>("inner"),
    json_optional<&Outer::ratio>("ratio"),
};
// The last argument is the shortest array length accepted, not the number of required fields. Only
// two fields are required here, but inner is third, so an array must reach it.
constexpr JsonRecord<Outer> OUTER{"struct Outer", OUTER_FIELDS, 3};

Status json_read(JsonReader& reader, Inner& out) { return read_json_record(reader, INNER, out); }
Status json_read(JsonReader& reader, Outer& out) { return read_json_record(reader, OUTER, out); }

// "Name" differs from "name" in case, so it counts as unknown: its number is skipped and is
// neither a duplicate nor a type error.
TEST(JsonRecord, ReadsObjectsInAnyOrderSkippingUnknownKeys) {
    const auto outer = read_json_document<Outer>(
        R"( { "ratio": 1, "extra": {"deep": [1, {"x": null}]}, "inner": {"flag": false,)"
        R"( "name": "n", "Name": 3}, "note": null, "count": -7 } )");
    ASSERT_TRUE(outer.ok()) << outer.error().message();
    EXPECT_EQ(*outer, (Outer{-7, std::nullopt, {"n", false}, 1.0}));
}

// An optional field in the middle cannot be left out of an array, so null holds the place of note.
// Only the trailing flag and ratio may be dropped.
TEST(JsonRecord, ReadsArraysWithDefaultsAfterTheRequiredElements) {
    const auto full = read_json_document<Outer>(R"([3, "x", ["n", false], 0.5])");
    ASSERT_TRUE(full.ok()) << full.error().message();
    EXPECT_EQ(*full, (Outer{3, "x", {"n", false}, 0.5}));

    const auto shortest = read_json_document<Outer>(R"([3, null, ["n"]])");
    ASSERT_TRUE(shortest.ok()) << shortest.error().message();
    EXPECT_EQ(*shortest, (Outer{3, std::nullopt, {"n", true}, 2.5}));
}

class JsonRecordError : public testing::TestWithParam<std::pair<std::string, std::string>> {};

TEST_P(JsonRecordError, NamesTheFaultAtItsPosition) {
    const auto outer = read_json_document<Outer>(GetParam().first);
    ASSERT_FALSE(outer.ok());
    EXPECT_EQ(outer.error().message(), GetParam().second);
}

// Optional means that the key may be absent, not that null is accepted: flag rejects null, while
// note takes it because its type is std::optional. A duplicate is reported at the end of the
// repeated key, column 18, before its value is read.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonRecordError,
    testing::Values(
        std::pair{R"({"note":"x"})", "missing field `count` at line 1 column 12"},
        // Required members are checked in declaration order.
        std::pair{R"({"ratio":1.0})", "missing field `count` at line 1 column 13"},
        std::pair{R"({"count":1})", "missing field `inner` at line 1 column 11"},
        std::pair{R"({"count":1,"count":2})", "duplicate field `count` at line 1 column 18"},
        std::pair{R"({"count":1,"inner":{"name":"n","flag":null}})",
                  "invalid type: null, expected a boolean at line 1 column 42"},
        std::pair{R"({"count":null,"inner":["n"]})",
                  "invalid type: null, expected i32 at line 1 column 13"},
        std::pair{R"([1,null])",
                  "invalid length 2, expected struct Outer with 4 elements at line 1 column 8"},
        std::pair{R"([1,null,[],1])",
                  "invalid length 0, expected struct Inner with 2 elements at line 1 column 10"},
        std::pair{R"([1,null,["n"],2.0,5])", "trailing characters at line 1 column 19"},
        std::pair{R"([1,null,["n"],2.0,])", "trailing comma at line 1 column 19"},
        std::pair{R"("x")", "invalid type: string \"x\", expected struct Outer at line 1 column 3"},
        std::pair{R"({"count":1,"inner":["n"]} {})", "trailing characters at line 1 column 27"},
        // Skipped values count towards the nesting limit; the record is level one.
        std::pair{R"({"count":1,"x":)" + std::string(127, '['),
                  "recursion limit exceeded at line 1 column 142"}));

}  // namespace
}  // namespace quorvel::common

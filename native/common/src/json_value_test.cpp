/*
 * Checks parsing, member order, key sorting and both output styles, chiefly by comparing exact
 * JSON text.
 */
#include "quorvel/common/json_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace quorvel::common {
namespace {

TEST(JsonValue, RoundTripsKeepingMemberOrderAndNumberKinds) {
    const std::string text =
        R"({"z":1,"a":[true,false,null],"m":{"y":-2,"b":0.5,"e":"\u00e9\n"},"f":-0.0,)"
        R"("big":18446744073709551616,"s":"x"})";
    const auto value = parse_json_value(text);
    ASSERT_TRUE(value.ok()) << value.error().message();
    EXPECT_EQ(value->find("z")->kind(), JsonValue::Kind::Unsigned);
    EXPECT_EQ(value->find("m")->find("y")->kind(), JsonValue::Kind::Signed);
    // -0.0 == 0.0 holds, so only the sign bit shows that the sign survived parsing.
    EXPECT_TRUE(std::signbit(value->find("f")->as_f64()));
    // The number is 2^64, one past the largest uint64_t, so it becomes a Float and loses its
    // integer spelling on output.
    EXPECT_EQ(value->find("big")->kind(), JsonValue::Kind::Float);
    EXPECT_EQ(to_json_string(*value),
              R"({"z":1,"a":[true,false,null],"m":{"y":-2,"b":0.5,"e":"é\n"},"f":-0.0,)"
              R"("big":1.8446744073709552e+19,"s":"x"})");
}

TEST(JsonValue, RepeatedKeyKeepsFirstPlaceAndLastValue) {
    const auto value = parse_json_value(R"({"a":1,"b":2,"a":3})");
    ASSERT_TRUE(value.ok());
    EXPECT_EQ(to_json_string(*value), R"({"a":3,"b":2})");
}

TEST(JsonValue, SortsKeysByBytesAtEveryLevel) {
    JsonValue value = JsonValue::object();
    value.set("title", "t");
    value.set("Zeta", 1);
    // The object inside the array shows that sorting reaches through arrays while leaving their
    // elements in place.
    value.set("artifactNames", JsonValue::Array{"note.md", JsonValue::Object{{"b", 1}, {"a", 2}}});
    value.set("\xC3\xA9", true);
    value.set("endedAt", nullptr);
    value.set("title", "replaced");
    EXPECT_EQ(to_json_string(value.sorted_keys()),
              R"({"Zeta":1,"artifactNames":["note.md",{"a":2,"b":1}],"endedAt":null,)"
              R"("title":"replaced","é":true})");
    // sorted_keys works on a copy, so the original order must still be there.
    EXPECT_EQ(to_json_string(value),
              R"({"title":"replaced","Zeta":1,"artifactNames":["note.md",{"b":1,"a":2}],)"
              R"("é":true,"endedAt":null})");
}

TEST(JsonValue, WritesPrettyAndCompactFormsThatReadBack) {
    JsonValue value = JsonValue::object();
    value.set("list", JsonValue::Array{1, 2.5, "x"});
    value.set("empty", JsonValue::object());
    // Widening 1.15f gives a double just below 1.15, and the digits expected below are those of
    // the double.
    value.set("gain", static_cast<double>(1.15f));
    const std::string pretty = to_json_string(value, JsonStyle::Pretty);
    EXPECT_EQ(pretty,
              "{\n  \"list\": [\n    1,\n    2.5,\n    \"x\"\n  ],\n  \"empty\": {},\n"
              "  \"gain\": 1.149999976158142\n}");
    const auto back = parse_json_value(pretty);
    ASSERT_TRUE(back.ok());
    // Equality includes the number kinds, so 1 must come back as Unsigned and 2.5 as Float.
    EXPECT_EQ(*back, value);
}

}  // namespace
}  // namespace quorvel::common

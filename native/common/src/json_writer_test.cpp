/*
 * Pins down the exact text of floats, strings and containers in compact and pretty style. The
 * float tests call the append functions directly; the writer tests drive whole documents and
 * compare the array shortcuts with fixed text or with values written one at a time.
 */
#include "quorvel/common/json_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "quorvel/common/json_float_format.h"

namespace quorvel::common {
namespace {

TEST(JsonFloatFormat, WritesF64InPlainOrExponentForm) {
    const double inf = std::numeric_limits<double>::infinity();
    // Plain form covers 0.00001 and 1e15, while 1e-6 and 1e16 already take an exponent. JSON has
    // no spelling for NaN or the infinities, so they become null.
    const std::vector<std::pair<double, std::string>> cases{
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {3.0, "3.0"},
        {12.34, "12.34"},
        {16000.0, "16000.0"},
        {0.00001, "0.00001"},
        {0.000015, "0.000015"},
        {1e-6, "1e-6"},
        {0.0000001, "1e-7"},
        {-1.5e-7, "-1.5e-7"},
        {1e15, "1000000000000000.0"},
        {123456789012345.6, "123456789012345.6"},
        {1e16, "1e+16"},
        {2.5e16, "2.5e+16"},
        {1.5e300, "1.5e+300"},
        {5e-324, "5e-324"},
        {static_cast<double>(0.1f), "0.10000000149011612"},
        {std::nan(""), "null"},
        {inf, "null"},
        {-inf, "null"},
    };
    for (const auto& [value, text] : cases) {
        std::string out;
        append_json_f64(out, value);
        EXPECT_EQ(out, text);
    }
}

TEST(JsonFloatFormat, WritesF32WithItsOwnDigitsAndWindow) {
    // The limits differ from those for doubles: 1e-6 stays plain here and 1e13 takes an exponent.
    // 0.1f prints as 0.1, without the extra digits that appear once it is widened to double.
    const std::vector<std::pair<float, std::string>> cases{
        {0.0f, "0.0"},           {0.5f, "0.5"},   {0.50001526f, "0.50001526"}, {0.1f, "0.1"},
        {1e-6f, "0.000001"},     {1e-7f, "1e-7"}, {1e12f, "1000000000000.0"},  {1e13f, "1e+13"},
        {std::nanf(""), "null"},
    };
    for (const auto& [value, text] : cases) {
        std::string out;
        append_json_f32(out, value);
        EXPECT_EQ(out, text);
    }
}

TEST(JsonFloatFormat, WritesEvery16BitSampleOver32768AsAPlainF32ThatReadsBack) {
    // Compared for equality after the loop, so the constant must be the exact maximum and not
    // merely large enough.
    size_t longest = 0;
    // An int counter can reach 32768 and end the loop, which an int16_t could not.
    for (int sample = -32768; sample <= 32767; ++sample) {
        // Dividing by 2^15 is exact in float: -32768 gives -1.0 and 32767 gives 0.999969482421875.
        // The value read back can therefore be compared with ==.
        const float value = static_cast<float>(sample) / 32768.0f;
        std::string out;
        append_json_f32(out, value);
        ASSERT_EQ(out.find('e'), std::string::npos) << out;
        ASSERT_NE(out.find('.'), std::string::npos) << out;
        ASSERT_EQ(std::strtof(out.c_str(), nullptr), value) << out;
        longest = std::max(longest, out.size());
    }
    // Request sizes are planned on it.
    EXPECT_EQ(longest, JSON_PCM16_SAMPLE_MAX_BYTES);
    // Covers both zeros, both ends of the range, a single step of 1/32768, and values that are no
    // sample: 32768.0 lies outside the range, and 0.5f + 1e-7f falls between two steps.
    const std::vector<std::pair<float, std::string>> cases{
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {-1.0f, "-1.0"},
        {1.0f, "1.0"},
        {32768.0f, "32768.0"},
        {1.0f / 32768.0f, "0.000030517578"},
        {32767.0f / 32768.0f, "0.9999695"},
        {0.5f + 1e-7f, "0.5000001"},
    };
    for (const auto& [value, text] : cases) {
        std::string out;
        append_json_f32(out, value);
        EXPECT_EQ(out, text);
    }
}

TEST(JsonWriter, EscapesOnlyQuotesBackslashesAndControlCharacters) {
    std::string out;
    append_json_string(out, "a\"b\\c/\b\f\n\r\t\x01\x1f\x7f\xC3\xA9");
    EXPECT_EQ(out, "\"a\\\"b\\\\c/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xC3\xA9\"");
}

// Shared by both styles, so that they differ only in whitespace. It mixes filled, empty and nested
// containers with each kind of scalar, and relies on every call returning the writer for chaining.
void write_sample(JsonWriter& w) {
    w.begin_object();
    w.key("a").begin_array().int_value(-1).uint_value(2).end_array();
    w.key("b").begin_object().end_object();
    w.key("c").begin_array().end_array();
    w.key("d").begin_object().key("e").null_value().key("f").bool_value(true).end_object();
    w.key("g").string_value("x").key("h").f64_value(20.0).key("i").f32_value(0.5f);
    w.end_object();
}

TEST(JsonWriter, WritesCompactAndPrettyForms) {
    // The existing text shows that the writer appends to the string and does not clear it.
    std::string compact = "prefix:";
    JsonWriter compact_writer(compact);
    write_sample(compact_writer);
    EXPECT_EQ(
        compact,
        R"(prefix:{"a":[-1,2],"b":{},"c":[],"d":{"e":null,"f":true},"g":"x","h":20.0,"i":0.5})");

    std::string pretty;
    JsonWriter pretty_writer(pretty, JsonStyle::Pretty);
    write_sample(pretty_writer);
    EXPECT_EQ(pretty,
              "{\n"
              "  \"a\": [\n"
              "    -1,\n"
              "    2\n"
              "  ],\n"
              "  \"b\": {},\n"
              "  \"c\": [],\n"
              "  \"d\": {\n"
              "    \"e\": null,\n"
              "    \"f\": true\n"
              "  },\n"
              "  \"g\": \"x\",\n"
              "  \"h\": 20.0,\n"
              "  \"i\": 0.5\n"
              "}");
}

TEST(JsonWriter, WritesF32SamplesWidened) {
    const std::vector<float> samples{0.1f, -0.5f, 0.0f, std::nanf("")};
    for (const JsonStyle style : {JsonStyle::Compact, JsonStyle::Pretty}) {
        std::string out;
        JsonWriter w(out, style);
        // The empty span comes second, which also checks the comma after a closed array and that
        // [] stays on one line in pretty style.
        w.begin_array().f32_array_as_f64(samples).f32_array_as_f64({}).end_array();
        std::string expected = "[[0.10000000149011612,-0.5,0.0,null],[]]";
        if (style == JsonStyle::Pretty) {
            expected =
                "[\n  [\n    0.10000000149011612,\n    -0.5,\n    0.0,\n    null\n  ],\n  []\n]";
        }
        EXPECT_EQ(out, expected);
    }
}

TEST(JsonWriter, WritesF32SamplesInTheirOwnShortestForm) {
    // 12345/32768 is a 16-bit sample, whereas 0.1f and 1e-7f are not, so the array meets both
    // sorts of value as well as a null.
    const std::vector<float> samples{0.1f, 12345.0f / 32768.0f, -1.0f, 1e-7f, std::nanf("")};
    for (const JsonStyle style : {JsonStyle::Compact, JsonStyle::Pretty}) {
        std::string out;
        JsonWriter w(out, style);
        w.begin_array().f32_array(samples).f32_array({}).end_array();
        std::string expected = "[[0.1,0.3767395,-1.0,1e-7,null],[]]";
        if (style == JsonStyle::Pretty) {
            expected =
                "[\n  [\n    0.1,\n    0.3767395,\n    -1.0,\n    1e-7,\n    null\n  ],\n  []\n]";
        }
        EXPECT_EQ(out, expected);
    }
}

TEST(JsonWriter, WritesLongF32ArraysLikeOneValueAtATime) {
    // Every 16-bit sample once, in a scrambled order, and three values the
    // table lacks (0.1, -1e-7, -0.0): the array takes its forms from the
    // table, one value at a time from the general path.
    std::vector<float> samples;
    // 37 is odd and shares no factor with 65536, so i * 37 % 65536 hits each residue exactly once.
    // The largest product, 65535 * 37 = 2424795, fits in an int.
    for (int i = 0; i < 65536; ++i)
        samples.push_back(static_cast<float>(i * 37 % 65536 - 32768) / 32768.0f);
    // With blocks of 1024 values, index 1500 lies inside the second block.
    samples.insert(samples.begin() + 1500, 0.1f);
    // Index 2048 is the first place of the third block, where a comma has to join two blocks.
    samples.insert(samples.begin() + 2048, -1e-7f);
    // Brings the count to 65539: 64 full blocks and a last one of three values.
    samples.push_back(-0.0f);
    std::string whole;
    // The temporary writer can go at the end of the statement, since the text is already in whole.
    JsonWriter(whole).f32_array(samples);
    std::string single;
    JsonWriter writer(single);
    writer.begin_array();
    for (const float value : samples) writer.f32_value(value);
    writer.end_array();
    EXPECT_EQ(whole, single);
}

}  // namespace
}  // namespace quorvel::common

/*
 * Exercises JSON reading at two levels: parse_json_value takes a whole text, while a JsonReader is
 * driven step by step through typed reads, object walking, skipping and unit variants. The error
 * tests compare the full message, so wording, line and column are all pinned down. Columns count
 * bytes on the current line and start at 0 before anything is read; an unexpected end of input
 * reports the last byte. The number tests also check the sign of zero, overflow and exact
 * rounding, which plain equality or a looser comparison would miss.
 */
#include "quorvel/common/json_reader.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "quorvel/common/json_value.h"

namespace quorvel::common {
namespace {

struct SyntaxCase {
    std::string input;
    std::string message;
};

class JsonSyntaxError : public testing::TestWithParam<SyntaxCase> {};

// The assertion on ok() ends the test when a parse succeeds, so error() is called on failed
// results only.
TEST_P(JsonSyntaxError, ReportsMessageAtOffendingByte) {
    const auto result = parse_json_value(GetParam().input);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), GetParam().message);
}

// The column shows how far the reader got before it gave up. In "[1,]" it is 4, because the comma
// only turns out to be wrong when the bracket follows it. With two high surrogates in a row, the
// quote is byte 1 and the escapes fill bytes 2 to 7 and 8 to 13, so the second one is reported at
// its last digit, column 13. Malformed UTF-8 is reported at the first byte of the bad sequence,
// and an overflowing number at its last digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonSyntaxError,
    testing::Values(
        SyntaxCase{"", "EOF while parsing a value at line 1 column 0"},
        SyntaxCase{" \t ", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"\n", "EOF while parsing a value at line 2 column 0"},
        SyntaxCase{"{} x", "trailing characters at line 1 column 4"},
        SyntaxCase{"[1,]", "trailing comma at line 1 column 4"},
        SyntaxCase{"{\"a\":1,}", "trailing comma at line 1 column 8"},
        SyntaxCase{"[1 2]", "expected `,` or `]` at line 1 column 4"},
        SyntaxCase{"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        SyntaxCase{"{\"a\" 1}", "expected `:` at line 1 column 6"},
        SyntaxCase{"{1:2}", "key must be a string at line 1 column 2"},
        SyntaxCase{"[,1]", "expected value at line 1 column 2"},
        SyntaxCase{"[1,\n  x]", "expected value at line 2 column 3"},
        SyntaxCase{"tru", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"trUe", "expected ident at line 1 column 3"},
        SyntaxCase{"[", "EOF while parsing a list at line 1 column 1"},
        SyntaxCase{"[1,2", "EOF while parsing a list at line 1 column 4"},
        SyntaxCase{"{", "EOF while parsing an object at line 1 column 1"},
        SyntaxCase{"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        SyntaxCase{"\"abc", "EOF while parsing a string at line 1 column 4"},
        SyntaxCase{"\"a\\x\"", "invalid escape at line 1 column 4"},
        SyntaxCase{"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
        SyntaxCase{"\"\\u12G4\"", "invalid escape at line 1 column 6"},
        SyntaxCase{"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
        SyntaxCase{"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
        SyntaxCase{"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        SyntaxCase{"\"\\uD800\\uD800\"",
                   "lone leading surrogate in hex escape at line 1 column 13"},
        SyntaxCase{"\"a\tb\"",
                   "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
                   "column 3"},
        SyntaxCase{"\"\xC3\"", "invalid unicode code point at line 1 column 2"},
        SyntaxCase{"\"ok \xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},
        SyntaxCase{"01", "invalid number at line 1 column 2"},
        SyntaxCase{"-", "EOF while parsing a value at line 1 column 1"},
        SyntaxCase{"-a", "invalid number at line 1 column 2"},
        SyntaxCase{"1.", "EOF while parsing a value at line 1 column 2"},
        SyntaxCase{"1.e5", "invalid number at line 1 column 3"},
        SyntaxCase{"1e", "EOF while parsing a value at line 1 column 2"},
        SyntaxCase{"1e+x", "invalid number at line 1 column 4"},
        SyntaxCase{"[1e400]", "number out of range at line 1 column 6"},
        SyntaxCase{std::string(128, '['), "recursion limit exceeded at line 1 column 128"}));

// Together with the 128-bracket case above, this fixes the limit from both sides: 127 open arrays
// pass and the 128th is refused.
TEST(JsonReader, AcceptsNestingBelowTheLimitAndSurroundingWhiteSpace) {
    const std::string nested = std::string(127, '[') + std::string(127, ']');
    EXPECT_TRUE(parse_json_value(" \r\n\t" + nested + " \n").ok());
}

// Skipping shares the depth count with the containers already open. The object is level one, so
// the 127th bracket is level 128 and fails. The text before the brackets is 33 bytes long, and 33
// + 127 gives column 160.
TEST(JsonReader, SkippedValuesAreCheckedAndCountTowardsTheLimit) {
    const std::string input = "{\"a\": [1, {\"b\": \"\\u00e9\"}], \"c\": " + std::string(127, '[');
    JsonReader reader(input);
    ASSERT_TRUE(reader.begin_object("a map").ok());
    std::string_view key;
    // The result of next_key says whether a key was found, and the key itself lands in the
    // argument. The colon is a separate step that must come before the value is read or skipped.
    ASSERT_TRUE(*reader.next_key(key));
    ASSERT_TRUE(reader.object_colon().ok());
    EXPECT_TRUE(reader.skip_value().ok());
    ASSERT_TRUE(*reader.next_key(key));
    EXPECT_EQ(key, "c");
    ASSERT_TRUE(reader.object_colon().ok());
    const auto skipped = reader.skip_value();
    ASSERT_FALSE(skipped.ok());
    EXPECT_EQ(skipped.error().message(), "recursion limit exceeded at line 1 column 160");
}

// The surrogate pair d83d, de00 must combine into the single code point U+1F600, four bytes in
// UTF-8, rather than two three-byte sequences. An escaped NUL is ordinary content, so the expected
// text appends it as a char: inside the literal it would end the string early.
TEST(JsonReader, DecodesStringEscapes) {
    JsonReader reader(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00\u0000z")");
    std::string text;
    ASSERT_TRUE(reader.read_string(text).ok());
    EXPECT_EQ(text, std::string("a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80") + '\0' + "z");
}

struct TypedCase {
    std::string input;
    std::string message;
};

class JsonTypedError : public testing::TestWithParam<TypedCase> {};

// The value type is chosen by the expectation named in the message.
TEST_P(JsonTypedError, ReportsFoundAndExpectedAtLastByteRead) {
    const std::string& wanted = GetParam().message;
    JsonReader reader(GetParam().input);
    Status status;
    // A message that names none of these types ends up in the string branch. That covers "expected
    // a string" and also the "nul" case, whose input ends before a found type can be named.
    if (wanted.find("expected i32") != std::string::npos) {
        int32_t value;
        status = reader.read_integer(value);
    } else if (wanted.find("expected u64") != std::string::npos) {
        uint64_t value;
        status = reader.read_integer(value);
    } else if (wanted.find("expected f64") != std::string::npos) {
        double value;
        status = reader.read_f64(value);
    } else if (wanted.find("expected a boolean") != std::string::npos) {
        bool value;
        status = reader.read_bool(value);
    } else {
        std::string value;
        status = reader.read_string(value);
    }
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), wanted);
}

// A number of the right kind but outside the range is an invalid value, while one that is not held
// as an integer is an invalid type. 4294967296 is 2^32, which a truncating cast would turn into 0.
// 18446744073709551616 is one past the u64 maximum, so it is reported as floating point, as is -0,
// since no integer can hold a negative zero. Scalars are consumed before the error, but an opening
// bracket or brace is not: "{}" reports column 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonTypedError,
    testing::Values(
        TypedCase{"4294967296",
                  "invalid value: integer `4294967296`, expected i32 at line 1 column 10"},
        TypedCase{"-2147483649",
                  "invalid value: integer `-2147483649`, expected i32 at line 1 column 11"},
        TypedCase{"4.0", "invalid type: floating point `4.0`, expected i32 at line 1 column 3"},
        TypedCase{"1e2", "invalid type: floating point `100.0`, expected i32 at line 1 column 3"},
        TypedCase{"-0", "invalid type: floating point `-0.0`, expected i32 at line 1 column 2"},
        TypedCase{"\"4\"", "invalid type: string \"4\", expected i32 at line 1 column 3"},
        TypedCase{"-1", "invalid value: integer `-1`, expected u64 at line 1 column 2"},
        TypedCase{"18446744073709551616",
                  "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 "
                  "column 20"},
        TypedCase{"  [1]", "invalid type: sequence, expected f64 at line 1 column 2"},
        TypedCase{"{}", "invalid type: map, expected f64 at line 1 column 0"},
        TypedCase{"null", "invalid type: null, expected a boolean at line 1 column 4"},
        TypedCase{"\n\"x\"", "invalid type: string \"x\", expected a boolean at line 2 column 3"},
        TypedCase{"true", "invalid type: boolean `true`, expected a string at line 1 column 4"},
        TypedCase{"12", "invalid type: integer `12`, expected a string at line 1 column 2"},
        TypedCase{"nul", "EOF while parsing a value at line 1 column 3"}));

TEST(JsonReader, FoundStringsShowTheirEscapes) {
    JsonReader reader(R"("a\"b\\c\nd\u0001")");
    bool value;
    const auto status = reader.read_bool(value);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(),
              R"(invalid type: string "a\"b\\c\nd\u{1}", expected a boolean at line 1 column 18)");
}

TEST(JsonReader, ReadsNumbersIntoTheirTargets) {
    struct Case {
        std::string input;
        double f64;
    };
    // Too small a magnitude is accepted as a zero, unlike 1e400, which is an error.
    // 18446744073709551617 is 2^64 + 1, which a double cannot hold, so it rounds to 2^64.
    for (const Case& c : std::vector<Case>{{"0", 0.0},
                                           {"-0", -0.0},
                                           {"16000", 16000.0},
                                           {"-12.5e-1", -1.25},
                                           {"0.1", 0.1},
                                           {"1E2", 100.0},
                                           {"1e-400", 0.0},
                                           {"-1e-400", -0.0},  // underflow keeps the sign
                                           {"18446744073709551617", 18446744073709551616.0},
                                           {"1.7976931348623157e308", 1.7976931348623157e308}}) {
        SCOPED_TRACE(c.input);
        JsonReader reader(c.input);
        // Starting from 1.0 exposes a read that reports success without writing its target, which
        // a start of 0 would hide in the zero cases.
        double value = 1.0;
        ASSERT_TRUE(reader.read_f64(value).ok());
        EXPECT_EQ(value, c.f64);
        // 0.0 and -0.0 compare equal, so the sign needs its own check.
        EXPECT_EQ(std::signbit(value), std::signbit(c.f64));
    }
    int32_t small = 0;
    // The extreme values must still fit: negating a magnitude parsed as int32_t would overflow
    // here, since 2147483648 is one more than the type's maximum.
    JsonReader i32_reader("-2147483648");
    ASSERT_TRUE(i32_reader.read_integer(small).ok());
    EXPECT_EQ(small, std::numeric_limits<int32_t>::min());
    uint64_t big = 0;
    JsonReader u64_reader("18446744073709551615");
    ASSERT_TRUE(u64_reader.read_integer(big).ok());
    EXPECT_EQ(big, std::numeric_limits<uint64_t>::max());
}

TEST(JsonReader, NarrowsToF32WithOneRounding) {
    // 1e39 is too large for a float but fits a double, so it becomes infinity instead of an error.
    // 16777217 is 2^24 + 1, exactly halfway between two floats, and ties to the even one,
    // 16777216. 1e-40 must survive as a subnormal, while 1e-50 falls to zero.
    JsonReader reader(
        "[1, 0.5, -2, 0.1, 1e39, -1e39, 1e-50, -0, 16777217, 1.0000000596046448, 1e-40, "
        "-1e-50]");
    std::vector<float> samples;
    ASSERT_TRUE(reader.read_f32_array(samples).ok());
    const float inf = std::numeric_limits<float>::infinity();
    // 1.0000000596046448 lies just above the midpoint of 1 and the next
    // float; rounding through a double would land on the midpoint and tie
    // down to 1.
    const std::vector<float> expected{1.0f, 0.5f,  -2.0f,       0.1f,        inf,    -inf,
                                      0.0f, -0.0f, 16777216.0f, 1.00000012f, 1e-40f, -0.0f};
    EXPECT_EQ(samples, expected);
    // The vector comparison treats -0.0f and 0.0f as equal, so the signs of the two negative zeros
    // are checked separately.
    EXPECT_TRUE(std::signbit(samples[7]));
    EXPECT_TRUE(std::signbit(samples[11]));  // underflow keeps the sign

    // Beyond the range of a double the read fails instead of giving infinity, and one bad element
    // fails the whole array.
    JsonReader too_large("[0.5, 1e400]");
    const auto status = too_large.read_f32_array(samples);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), "number out of range at line 1 column 11");

    JsonReader not_a_number("[0.5, \"x\"]");
    const auto wrong = not_a_number.read_f32_array(samples);
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().message(),
              "invalid type: string \"x\", expected f32 at line 1 column 9");
}

// The array reader converts from the digits it gathers while checking the
// text; every element must still be the float that the text itself rounds
// to. The texts: every sample the host sends, doubles of the width the
// worker relay writes, exponent forms, and decimals right beside the points
// halfway between two floats, where a rounding through a double goes wrong.
TEST(JsonReader, F32ArrayElementsRoundLikeTheirText) {
    std::vector<std::string> texts;
    // Without a precision, std::to_chars writes the shortest text that reads back as the same
    // value of its own type. The lambda is generic so that a float gets float-length digits and a
    // double gets up to 17.
    const auto shortest = [](auto value) {
        char buffer[64];
        return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
    };
    // Covers all 65536 signed 16-bit values. Dividing by 32768, a power of two, is exact in a
    // float, so -32768 gives -1 and 16384 gives 0.5.
    for (int sample = -32768; sample <= 32767; ++sample) {
        texts.push_back(shortest(static_cast<float>(sample) / 32768.0f));
    }
    // The fixed seed lets a failing text turn up again on the next run of the same build.
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_int_distribution<int> scale(-30, 30);
    for (int i = 0; i < 20000; ++i) {
        texts.push_back(shortest(unit(random) * std::pow(10.0, scale(random))));
    }
    for (int i = 0; i < 5000; ++i) {
        const float low = static_cast<float>(unit(random) * std::pow(10.0, scale(random)));
        // The sum of two neighbouring floats needs one bit more than a float holds, so it is exact
        // in a double, and halving it gives the true midpoint.
        const double halfway =
            (static_cast<double>(low) +
             static_cast<double>(std::nextafter(low, std::numeric_limits<float>::infinity()))) /
            2.0;
        char buffer[64];
        for (const double near :
             {halfway, std::nextafter(halfway, 0.0), std::nextafter(halfway, 2.0)}) {
            texts.push_back(shortest(near));
            // 19 significant digits are more than the 17 that identify a double, so this text can
            // lie on the other side of a rounding point from the shortest one.
            std::snprintf(buffer, sizeof buffer, "%.19g", near);
            texts.push_back(buffer);
        }
    }
    // The 39-digit integer is one below the midpoint between the largest float and 2^128, so it
    // must still round down to the largest float, while 3.4028236e38 lies above it and becomes
    // infinity. The last text exceeds the midpoint 1 + 2^-24 only in its final digit, so dropping
    // trailing digits would wrongly give 1.
    for (const char* text : {"1.5e-6", "3E+2", "-0.0e5", "12.5e-30", "0.000030517578", "1e22",
                             "1e23", "340282356779733661637539395458142568447e-0", "3.4028235e38",
                             "3.4028236e38", "0.00000000000000000000001", "123456789012345678901.5",
                             "1.00000005960464477539062500001"}) {
        texts.push_back(text);
    }

    std::string array = "[";
    for (const std::string& text : texts) array += text + ",";
    // Every text was followed by a comma, so the last comma is overwritten to close the array.
    array.back() = ']';
    JsonReader reader(array);
    std::vector<float> read;
    ASSERT_TRUE(reader.read_f32_array(read).ok());
    // The sizes must agree before the loop indexes both vectors with the same i.
    ASSERT_EQ(read.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        float expected = 0.0f;
        std::from_chars(texts[i].data(), texts[i].data() + texts[i].size(), expected);
        // Out of range for a float but within a double's: infinity.
        if (std::from_chars(texts[i].data(), texts[i].data() + texts[i].size(), expected).ec ==
            std::errc::result_out_of_range) {
            // std::from_chars leaves its target unchanged when the result is out of range, so the
            // infinity is set by hand and takes its sign from the text's first character.
            expected = texts[i][0] == '-' ? -std::numeric_limits<float>::infinity()
                                          : std::numeric_limits<float>::infinity();
        }
        // Comparing bit patterns tells -0.0 from 0.0, as "-0.0e5" requires.
        ASSERT_EQ(std::bit_cast<uint32_t>(read[i]), std::bit_cast<uint32_t>(expected)) << texts[i];
    }
}

TEST(JsonReader, ReadsUnitVariantsInBothForms) {
    // The result of a successful read is the position in this array, so "beta" gives 1.
    static constexpr std::string_view NAMES[] = {"alpha", "beta", "gamma"};
    struct Case {
        std::string input;
        std::string outcome;  // the index, or the error message
    };
    // Names match case-sensitively, and an unknown one is reported as soon as its closing quote is
    // read: column 8 for "delta", before the colon. The object form takes exactly one key with a
    // null value, so in the "beta" case with a second key the comma at byte 13 is already the
    // error.
    for (const Case& c : std::vector<Case>{
             {"\"beta\"", "1"},
             {" { \"gamma\" : null } ", "2"},
             {"\"Beta\"",
              "unknown variant `Beta`, expected one of `alpha`, `beta`, `gamma` at line 1 column "
              "6"},
             {"{\"delta\":null}",
              "unknown variant `delta`, expected one of `alpha`, `beta`, `gamma` at line 1 column "
              "8"},
             {"{\"beta\":{}}", "invalid type: map, expected unit at line 1 column 8"},
             {"{\"beta\":null,\"x\":1}", "expected value at line 1 column 13"},
             {"{}", "expected value at line 1 column 2"},
             {"{1:null}",
              "invalid type: integer `1`, expected variant identifier at line 1 column 2"},
             {"3", "expected value at line 1 column 1"},
             {"null", "expected value at line 1 column 1"}}) {
        SCOPED_TRACE(c.input);
        JsonReader reader(c.input);
        const auto index = reader.read_unit_variant(NAMES);
        // Both branches compare with the same field, so a wrong kind of outcome fails too: an
        // error message never equals "1", and an index never equals a message.
        if (index.ok()) {
            // The variant read must consume the closing brace of the object form, leaving nothing
            // but white space for finish().
            EXPECT_TRUE(reader.finish().ok());
            EXPECT_EQ(std::to_string(*index), c.outcome);
        } else {
            EXPECT_EQ(index.error().message(), c.outcome);
        }
    }
}

}  // namespace
}  // namespace quorvel::common

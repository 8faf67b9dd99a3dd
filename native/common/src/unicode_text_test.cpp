/*
 * Tests UTF-8 validation, lossy decoding and trimming on raw byte strings, and the UUID formatter
 * on all-ones and all-zero input.
 */
#include "quorvel/common/unicode_text.h"

#include <gtest/gtest.h>

#include <string>

#include "quorvel/common/uuid.h"

namespace quorvel::common {
namespace {

// An invalid row also fixes how many U+FFFD its bytes become: one for the cut-off E2 82, but one
// per byte for the surrogate.
TEST(UnicodeText, ValidityAndLossyDecoding) {
    struct Case {
        std::string bytes;
        bool valid;
        std::string lossy;
    };
    const Case cases[] = {
        {"", true, ""},
        {"plain ascii", true, "plain ascii"},
        {"caf\xC3\xA9 \xF0\x9F\x8E\x99", true, "caf\xC3\xA9 \xF0\x9F\x8E\x99"},
        {"a\xFF"
         "b",
         false,
         "a\xEF\xBF\xBD"
         "b"},
        {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
        {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xF4\x90\x80\x80", false,
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
        {"end\xE2\x82", false, "end\xEF\xBF\xBD"},             // truncated sequence
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
        EXPECT_EQ(decode_utf8_lossy(c.bytes), c.lossy) << c.bytes;
    }
}

TEST(UnicodeText, TrimsUnicodeWhiteSpaceOnly) {
    // The no-break space C2 A0 and the ideographic space E3 80 80 go along with the ASCII blanks,
    // while the space between x and y stays.
    EXPECT_EQ(trim_unicode_whitespace(" \t\r\n\xC2\xA0 x y\xE3\x80\x80"), "x y");
    EXPECT_EQ(trim_unicode_whitespace("\xC2\xA0"), "");
    EXPECT_EQ(trim_unicode_whitespace("\xE2\x80\x8B"
                                      "x"),
              "\xE2\x80\x8B"
              "x");  // ZWSP is not White_Space
}

TEST(Uuid, VersionAndVariantBits) {
    std::array<uint8_t, 16> ones{};
    ones.fill(0xFF);
    // Only the version and variant bits may differ from the input: byte 6 turns from FF to 4F and
    // byte 8 from FF to BF.
    EXPECT_EQ(format_uuid_v4(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
    EXPECT_EQ(format_uuid_v4({}), "00000000-0000-4000-8000-000000000000");
    EXPECT_NE(new_uuid_v4(), new_uuid_v4());
}

}  // namespace
}  // namespace quorvel::common

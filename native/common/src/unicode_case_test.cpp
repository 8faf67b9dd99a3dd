/*
 * Checks lowercasing against a table of UTF-8 pairs, with byte escapes where the text is not
 * ASCII.
 */
#include "quorvel/common/unicode_case.h"

#include <gtest/gtest.h>

namespace quorvel::common {
namespace {

TEST(UnicodeCase, LowersBeyondAsciiIncludingLengthChangingMappings) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    const Case cases[] = {
        {"AirPods Pro", "airpods pro"},
        {"BLUETOOTH Headset", "bluetooth headset"},
        {"\xC3\x84RGER", "\xC3\xA4rger"},                          // Ä -> ä
        {"\xCE\xA3\xCE\x9F\xCE\xA3", "\xCF\x83\xCE\xBF\xCF\x82"},  // ΣΟΣ -> σος (final sigma)
        {"\xC4\xB0", "i\xCC\x87"},                                 // İ -> i + combining dot
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(to_unicode_lower(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace quorvel::common

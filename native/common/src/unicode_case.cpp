/*
 * Lowercases UTF-8 text by way of ICU's UTF-16 string, with the root locale so that the result
 * does not depend on the machine's language.
 */
#include "quorvel/common/unicode_case.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace quorvel::common {

std::string to_unicode_lower(std::string_view text) {
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    unicode.toLower(icu::Locale::getRoot());
    std::string lowered;
    unicode.toUTF8String(lowered);
    return lowered;
}

}  // namespace quorvel::common

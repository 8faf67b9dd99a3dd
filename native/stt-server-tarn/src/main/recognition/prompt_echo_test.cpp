/*
 * Pins down the normalisation with pairs of input and expected text, and the echo decision with
 * segments just below and just above the length limit, compared with the built-in mixed prompt.
 */
#include "main/recognition/prompt_echo.h"

#include <gtest/gtest.h>

#include <string>

#include "main/recognition/whisper_prompt.h"

namespace quorvel::stt {
namespace {

struct NormalizeCase {
    const char* text;
    const char* expected;
};

class NormalizeForEchoMatch : public ::testing::TestWithParam<NormalizeCase> {};

TEST_P(NormalizeForEchoMatch, KeepsAlphanumericsLowerCased) {
    EXPECT_EQ(normalize_for_echo_match(GetParam().text), GetParam().expected);
}

// The emoji lies outside the BMP and is dropped whole; text made only of spaces and dots becomes
// empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, NormalizeForEchoMatch,
    ::testing::Values(NormalizeCase{"Hello, World!", "helloworld"},
                      NormalizeCase{"API 문서를 review 해주세요.", "api문서를review해주세요"},
                      NormalizeCase{"ÀÉÎ", "àéî"},
                      // Full mapping: one upper-case letter, two lower-case characters.
                      NormalizeCase{"İ", "i\u0307"}, NormalizeCase{"ΣΑΣ", "σας"},
                      // Letter number, other number, Arabic-Indic digit.
                      NormalizeCase{"Ⅻ ² ٣", "ⅻ²٣"}, NormalizeCase{"👍 ok — 100%", "ok100"},
                      NormalizeCase{" ... ", ""}));

TEST(IsPromptEcho, ComparesOnlySegmentsLongerThanFifteenCharacters) {
    const std::optional<std::string> base{std::string(BUILTIN_MIXED_PROMPT)};
    // Normalised to the 15 characters "english를섞어말하는회의".
    EXPECT_FALSE(is_prompt_echo("English를 섞어 말하는 회의", base));
    // 16 characters of the prompt.
    EXPECT_TRUE(is_prompt_echo("  english 를, 섞어 말하는 회의입!", base));
    // Long enough to be compared, but without a base prompt there is nothing to repeat.
    EXPECT_FALSE(is_prompt_echo("English를 섞어 말하는 회의입", std::nullopt));
    // Also 16 characters, so the length check passes; only the last one differs from the prompt,
    // and the substring search fails.
    EXPECT_FALSE(is_prompt_echo("English를 섞어 말하는 회의장", base));
}

}  // namespace
}  // namespace quorvel::stt

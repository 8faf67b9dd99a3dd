/*
 * Checks how the prompt texts are put together, using one table of inputs and expected results.
 * Each row calls build_whisper_prompt once and compares both returned texts, so a row shows
 * whether a part reaches the base prompt, the full prompt or neither.
 */
#include "main/recognition/whisper_prompt.h"

#include <gtest/gtest.h>

#include <string>

#include "quorvel/common/unicode_text.h"

namespace quorvel::stt {
namespace {

using Candidates = std::vector<std::string>;

// A std::string, because the expected values append literals to it with +, which a string_view
// does not offer.
const std::string BUILTIN(BUILTIN_MIXED_PROMPT);

// The text has 27 Hangul syllables of three UTF-8 bytes each and 43 ASCII characters: 81 + 43 =
// 124 bytes, but 27 + 43 = 70 scalar values.
TEST(BuiltinMixedPrompt, HasItsFixedLength) {
    EXPECT_EQ(BUILTIN_MIXED_PROMPT.size(), 124u);
    EXPECT_EQ(common::count_scalar_values(BUILTIN_MIXED_PROMPT), 70u);
}

struct PromptCase {
    const char* name;
    LanguageCandidates candidates;
    std::string chosen;
    std::optional<std::string> initialPrompt;
    std::string context_text;
    // An expected nullopt is not equal to an empty string, so these also check that a blank result
    // is reported as absent.
    std::optional<std::string> base_prompt;
    std::optional<std::string> prompt;
};

class BuildWhisperPrompt : public ::testing::TestWithParam<PromptCase> {};

TEST_P(BuildWhisperPrompt, Builds) {
    const PromptCase& c = GetParam();
    const WhisperPrompt built =
        build_whisper_prompt(c.candidates, c.chosen, c.initialPrompt, c.context_text);
    EXPECT_EQ(built.base_prompt, c.base_prompt);
    EXPECT_EQ(built.prompt, c.prompt);
}

// The case names become part of the test names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Cases, BuildWhisperPrompt,
    ::testing::Values(
        PromptCase{"KoreanChosenAmongKoreanAndEnglish",
                   Candidates{"ko", "en"},
                   "ko",
                   {},
                   "",
                   BUILTIN,
                   BUILTIN},
        PromptCase{"EnglishChosen", Candidates{"ko", "en"}, "en", {}, "", {}, {}},
        PromptCase{"KoreanOnlyCandidates", Candidates{"ko"}, "ko", {}, "", {}, {}},
        PromptCase{"FixedKorean", std::nullopt, "ko", {}, "", {}, {}},
        PromptCase{"InitialPromptTrimmedAfterTheBuiltinSentence", Candidates{"ko", "en"}, "ko",
                   "  two words \n", "", BUILTIN + " two words", BUILTIN + " two words"},
        PromptCase{"InitialPromptAlone", std::nullopt, "en", "\u3000glossary\u3000", "", "glossary",
                   "glossary"},
        PromptCase{"BlankInitialPromptIsNone", std::nullopt, "en", "   ", "", {}, {}},
        PromptCase{
            "ContextAloneAsStored", std::nullopt, "en", {}, " earlier words", {}, " earlier words"},
        PromptCase{"BaseThenContext", Candidates{"en", "ko"}, "ko", "terms", "earlier words",
                   BUILTIN + " terms", BUILTIN + " terms earlier words"}),
    [](const ::testing::TestParamInfo<PromptCase>& info) { return info.param.name; });

}  // namespace
}  // namespace quorvel::stt

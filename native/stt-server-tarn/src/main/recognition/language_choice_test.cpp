/*
 * Checks the language choice without a model. Two tables of cases drive the parsing of the
 * language setting and the pick among probabilities, both of which are plain functions of their
 * input. A single further test covers the one path of choose_piece_language that returns before
 * any whisper call.
 */
#include "main/recognition/language_choice.h"

#include <gtest/gtest.h>

#include <limits>

namespace quorvel::stt {
namespace {

using Candidates = std::vector<std::string>;

struct SpecCase {
    const char* language;
    LanguageCandidates expected;
};

class ParseLanguageSpec : public ::testing::TestWithParam<SpecCase> {};

TEST_P(ParseLanguageSpec, YieldsCandidatesOrAFixedLanguage) {
    EXPECT_EQ(parse_language_spec(GetParam().language), GetParam().expected)
        << "language: '" << GetParam().language << "'";
}

// "auto: en , fr ,ko" loses "fr" and keeps the listed order, while "auto:fr" and "auto:EN" are
// left with nothing and fall back to the default pair. An expected std::nullopt stands for a fixed
// language.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseLanguageSpec,
    ::testing::Values(
        SpecCase{"auto", Candidates{"ko", "en"}}, SpecCase{"", Candidates{"ko", "en"}},
        SpecCase{"  auto \t", Candidates{"ko", "en"}},
        SpecCase{"\u3000auto\u3000", Candidates{"ko", "en"}}, SpecCase{"auto:en", Candidates{"en"}},
        SpecCase{"auto: en , fr ,ko", Candidates{"en", "ko"}},
        SpecCase{"auto:ko,ko", Candidates{"ko", "ko"}}, SpecCase{"auto:\u3000en", Candidates{"en"}},
        SpecCase{"auto:fr", Candidates{"ko", "en"}}, SpecCase{"auto:", Candidates{"ko", "en"}},
        SpecCase{"auto:EN", Candidates{"ko", "en"}}, SpecCase{"en", std::nullopt},
        SpecCase{"ja", std::nullopt}, SpecCase{"Auto", std::nullopt},
        SpecCase{"AUTO", std::nullopt}, SpecCase{"auto,ko", std::nullopt},
        SpecCase{"autoko", std::nullopt}));

struct PickCase {
    const char* name;
    Candidates candidates;
    std::vector<std::optional<float>> probabilities;
    std::string expected;
};

class PickCandidateLanguage : public ::testing::TestWithParam<PickCase> {};

TEST_P(PickCandidateLanguage, Picks) {
    EXPECT_EQ(pick_candidate_language(GetParam().candidates, GetParam().probabilities),
              GetParam().expected);
}

// Used for two different outcomes: in the share of English and Korean it makes the comparison
// fail, but in the total order it beats every number.
const float NaN = std::numeric_limits<float>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Cases, PickCandidateLanguage,
    ::testing::Values(
        PickCase{"EnglishShareOfThreeQuarters", {"ko", "en"}, {0.2f, 0.6f}, "en"},
        PickCase{"EnglishShareOfTwoThirds", {"ko", "en"}, {0.3f, 0.6f}, "ko"},
        PickCase{"EnglishShareReachingTheThreshold", {"ko", "en"}, {0.3f, 0.7f}, "en"},
        PickCase{"BothZero", {"ko", "en"}, {0.0f, 0.0f}, "ko"},
        PickCase{"NaNShare", {"en", "ko"}, {NaN, 0.1f}, "ko"},
        PickCase{"FirstOfEachLanguageCounts", {"ko", "en", "ko"}, {0.1f, 0.6f, 0.9f}, "en"},
        PickCase{"OnlyEnglishKnown", {"ko", "en"}, {std::nullopt, 0.01f}, "en"},
        PickCase{"NothingScored", {"ko", "en"}, {std::nullopt, std::nullopt}, "ko"},
        PickCase{"HighestWins", {"fr", "de", "ja"}, {0.2f, 0.5f, 0.3f}, "de"},
        PickCase{"LaterOfEqualWins", {"fr", "de"}, {0.5f, 0.5f}, "de"},
        PickCase{"NaNIsAboveEveryNumber", {"fr", "de"}, {NaN, 0.9f}, "fr"},
        PickCase{"PositiveZeroIsAboveNegativeZero", {"fr", "de"}, {0.0f, -0.0f}, "fr"}),
    [](const ::testing::TestParamInfo<PickCase>& info) { return info.param.name; });

// The spaces around "en" must survive: trimming serves only to parse the setting, and the fixed
// value is handed on as it was configured.
TEST(ChoosePieceLanguage, FixedLanguageIsPassedOnUntrimmed) {
    // No whisper call happens for a fixed language, so no context is needed.
    auto language = choose_piece_language(nullptr, {}, std::nullopt, " en ");
    ASSERT_TRUE(language.ok());
    EXPECT_EQ(*language, " en ");
}

}  // namespace
}  // namespace quorvel::stt

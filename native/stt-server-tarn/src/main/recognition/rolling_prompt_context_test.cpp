/*
 * Checks the rolling context through its two functions, comparing text and end time together
 * except where the length limit is the point. Each case builds its own context and, where text is
 * needed, segments with nothing but text set. Expected ends follow from 16000 samples a second.
 */
#include "main/recognition/rolling_prompt_context.h"

#include <gtest/gtest.h>

#include <string>

#include "quorvel/common/unicode_text.h"

namespace quorvel::stt {
namespace {

std::vector<TranscriptionSegment> segments_with(std::vector<std::string> texts) {
    std::vector<TranscriptionSegment> segments;
    for (std::string& text : texts) {
        TranscriptionSegment segment;
        segment.text = std::move(text);
        segments.push_back(std::move(segment));
    }
    return segments;
}

std::string repeated(const std::string& unit, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) out += unit;
    return out;
}

TEST(RollingPromptContext, IsDroppedOnlyForPiecesMoreThanASecondBeforeItsEnd) {
    // The comparison is strict: 29.0 plus one second equals the end of 30.0 and keeps the context,
    // while 28.9 gives 29.9 and clears it.
    for (auto [start, kept] : {std::pair{29.5, true}, {29.0, true}, {28.9, false}}) {
        RollingPromptContext context{"earlier", 30.0};
        drop_stale_rolling_context(context, start);
        const RollingPromptContext expected =
            kept ? RollingPromptContext{"earlier", 30.0} : RollingPromptContext{};
        EXPECT_EQ(context, expected) << start;
    }
}

TEST(RollingPromptContext, GrowsWithTheJoinedTextsAndMovesItsEnd) {
    RollingPromptContext context;
    // 24000 samples last 1.5 s, so the end becomes 11.5; the trailing space of the second text is
    // trimmed after the join.
    update_rolling_context(context, 10.0, 24000, segments_with({"hello", "world "}));
    EXPECT_EQ(context, (RollingPromptContext{"hello world", 11.5}));

    update_rolling_context(context, 12.0, 16000, segments_with({"again"}));
    EXPECT_EQ(context, (RollingPromptContext{"hello world again", 13.0}));
}

TEST(RollingPromptContext, PieceWithoutTextOnlyMovesTheEnd) {
    RollingPromptContext context{"kept", 1.0};
    update_rolling_context(context, 5.0, 8000, {});
    EXPECT_EQ(context, (RollingPromptContext{"kept", 5.5}));
}

TEST(RollingPromptContext, RepeatedTextEmptiesIt) {
    RollingPromptContext context;
    update_rolling_context(context, 0.0, 16000, segments_with({"the same sentence"}));
    update_rolling_context(context, 1.0, 16000, segments_with({"the same sentence"}));
    EXPECT_EQ(context, (RollingPromptContext{"", 2.0}));
}

TEST(RollingPromptContext, KeepsTheLast160Characters) {
    // Multi-byte characters, so that bytes and characters differ.
    RollingPromptContext context{repeated("가", 150), 0.0};
    update_rolling_context(context, 0.0, 16000, segments_with({repeated("b", 20)}));
    EXPECT_EQ(common::count_scalar_values(context.text), 160u);
    // 150 old characters, a space and 20 new ones make 171, so the first 11 go and 139 of the old
    // remain.
    EXPECT_EQ(context.text, repeated("가", 139) + " " + repeated("b", 20));
}

}  // namespace
}  // namespace quorvel::stt

#include "main/recognition/whisper_recognition.h"

#include <gtest/gtest.h>

#include "quorvel/common/uuid.h"

namespace quorvel::stt {
namespace {

using common::is_uuid_v4_text;

TEST(MakeTranscriptionSegment, TimesAreAbsoluteSeconds) {
    // A piece at 12.5 s in audio offset by 100 s.
    auto segment = make_transcription_segment(" Hello there ", 150, 420, 100.0 + 12.5, 5.0, true);
    ASSERT_TRUE(segment.has_value());
    EXPECT_DOUBLE_EQ(segment->startTimeSeconds, 114.0);
    EXPECT_DOUBLE_EQ(segment->endTimeSeconds, 116.7);
    EXPECT_EQ(segment->text, "Hello there");
    EXPECT_TRUE(segment->isPreview);
    EXPECT_TRUE(is_uuid_v4_text(segment->id)) << segment->id;
    EXPECT_FALSE(segment->sessionID || segment->chunkID || segment->eventType ||
                 segment->retryState);
}

// The library pads its window to 30 s, so its times can run past the
// piece (and, on a broken decode, before it or backwards): they are kept
// within the piece, start not after end.
TEST(MakeTranscriptionSegment, TimesStayWithinThePiece) {
    struct Case {
        int64_t t0, t1;
        double start, end;
    };
    // A piece of 11 s at 3.5 s.
    for (const Case& c :
         {Case{36, 1762, 3.86, 14.5}, Case{36, 3002, 3.86, 14.5}, Case{1200, 3000, 14.5, 14.5},
          Case{-50, 100, 3.5, 4.5}, Case{800, 700, 11.5, 11.5}, Case{0, 1100, 3.5, 14.5}}) {
        auto segment = make_transcription_segment("text", c.t0, c.t1, 3.5, 11.0, false);
        ASSERT_TRUE(segment.has_value());
        EXPECT_DOUBLE_EQ(segment->startTimeSeconds, c.start) << c.t0 << " " << c.t1;
        EXPECT_DOUBLE_EQ(segment->endTimeSeconds, c.end) << c.t0 << " " << c.t1;
    }
}

TEST(MakeTranscriptionSegment, CleansTheLibrarysText) {
    struct Case {
        const char* raw;
        std::optional<std::string> text;
    };
    for (const Case& c : {Case{" \u3000\n\t", std::nullopt}, Case{"", std::nullopt},
                          Case{"\u3000한국어\u00a0", "한국어"},
                          Case{" ab\xFF\xFE"
                               "c ",
                               "ab\uFFFD\uFFFDc"},
                          Case{"\xE6\x97x", "\uFFFDx"}}) {
        auto segment = make_transcription_segment(c.raw, 0, 100, 0.0, 1.0, false);
        EXPECT_EQ(segment ? std::optional<std::string>(segment->text) : std::nullopt, c.text)
            << c.raw;
    }
}

}  // namespace
}  // namespace quorvel::stt

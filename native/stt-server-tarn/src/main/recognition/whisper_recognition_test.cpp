#include "main/recognition/whisper_recognition.h"

#include <gtest/gtest.h>

#include "quorvel/common/uuid.h"

namespace quorvel::stt {
namespace {

using common::is_uuid_v4_text;

TEST(MakeTranscriptionSegment, TimesAreAbsoluteSeconds) {
    // A piece at 12.5 s in audio offset by 100 s.
    auto segment = make_transcription_segment(" Hello there ", 150, 420, 100.0 + 12.5, true);
    ASSERT_TRUE(segment.has_value());
    EXPECT_DOUBLE_EQ(segment->startTimeSeconds, 114.0);
    EXPECT_DOUBLE_EQ(segment->endTimeSeconds, 116.7);
    EXPECT_EQ(segment->text, "Hello there");
    EXPECT_TRUE(segment->isPreview);
    EXPECT_TRUE(is_uuid_v4_text(segment->id)) << segment->id;
    EXPECT_FALSE(segment->sessionID || segment->chunkID || segment->eventType ||
                 segment->retryState);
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
        auto segment = make_transcription_segment(c.raw, 0, 100, 0.0, false);
        EXPECT_EQ(segment ? std::optional<std::string>(segment->text) : std::nullopt, c.text)
            << c.raw;
    }
}

}  // namespace
}  // namespace quorvel::stt

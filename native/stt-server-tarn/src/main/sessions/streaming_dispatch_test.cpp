/*
 * Checks how apply_streaming_result counts a result and stamps its segments. One parameterised
 * test builds a session per table row, applies a single one-segment result and compares the
 * counters and the stamped fields; a separate test covers a state without an active session.
 */
#include "main/sessions/streaming_dispatch.h"

#include <gtest/gtest.h>

#include "main/sessions/backend_state.h"
#include "main/sessions/session_test_support.h"

namespace quorvel::stt {
namespace {

using testing_support::segment_with_text;
using testing_support::test_configuration;

// One row: the ids and running count going in, then what must come out. The name becomes the
// test's suffix, so it has to be unique and made of characters GoogleTest accepts.
struct ApplyCase {
    const char* name;
    std::string sessionID;  // of the active session
    std::string result_session_id;
    std::string chunkID;
    uint64_t running_before;
    // Expected
    bool counted;
    bool yields_segments;
    bool isPreview;
};

class ApplyStreamingResult : public ::testing::TestWithParam<ApplyCase> {};

TEST_P(ApplyStreamingResult, CountsAndStamps) {
    const ApplyCase& c = GetParam();
    BackendState state = new_backend_state(std::nullopt, nullptr);
    start_streaming_session(state, c.sessionID, test_configuration());
    StreamingSession& session = *state.activeSession;
    // Fixes the boundary for the preview rows: preview 4 is current, preview 3 is stale.
    session.nextChunkNumber = 4;
    session.runningChunkCount = c.running_before;

    TranscriptionSegment carried = segment_with_text("hello");
    // Each stamped field starts with a value that differs from the expected one, isPreview by
    // negation, so a field left unstamped fails the test.
    carried.sessionID = "other";
    carried.chunkID = "other:chunk:9";
    carried.eventType = "something";
    carried.retryState = "queued";
    carried.isPreview = !c.isPreview;
    auto segments = apply_streaming_result(state, {c.result_session_id, c.chunkID, {carried}});

    EXPECT_EQ(session.completedChunkCount, c.counted ? 1u : 0u);
    // Mirrors the floor at zero: 2 running becomes 1, 0 stays 0, and a result that is not counted
    // leaves the number alone.
    const uint64_t running_after =
        c.counted && c.running_before > 0 ? c.running_before - 1 : c.running_before;
    EXPECT_EQ(session.runningChunkCount, running_after);
    EXPECT_EQ(session.failedChunkCount, 0u);
    if (!c.yields_segments) {
        EXPECT_TRUE(segments.empty());
        return;
    }
    // ASSERT rather than EXPECT, because segments[0] below must not be read from an empty vector.
    ASSERT_EQ(segments.size(), 1u);
    const TranscriptionSegment& s = segments[0];
    EXPECT_EQ(s.text, "hello");
    EXPECT_EQ(s.sessionID, c.result_session_id);
    EXPECT_EQ(s.chunkID, c.chunkID);
    EXPECT_EQ(s.eventType, c.isPreview ? "partial_segment" : "final_segment");
    EXPECT_EQ(s.retryState, "completed");
    EXPECT_EQ(s.isPreview, c.isPreview);
}

// In the last-marker row the session id itself contains ":preview:4", so the text after the marker
// is "4:chunk:0", which is not a pure number, and the result is final. 18446744073709551616 is
// 2^64, one more than uint64_t holds, so that id is treated as a chunk too.
INSTANTIATE_TEST_SUITE_P(
    Table, ApplyStreamingResult,
    ::testing::Values(
        ApplyCase{"Chunk", "s", "s", "s:chunk:3", 2, true, true, false},
        ApplyCase{"CurrentPreview", "s", "s", "s:preview:4", 1, true, true, true},
        ApplyCase{"StalePreviewIsCountedButDropped", "s", "s", "s:preview:3", 1, true, false,
                  false},
        ApplyCase{"ForeignSessionChangesNothing", "s", "t", "t:chunk:0", 1, false, false, false},
        ApplyCase{"RunningCountStopsAtZero", "s", "s", "s:chunk:0", 0, true, true, false},
        ApplyCase{"OnlyTheTextAfterTheLastMarkerCounts", "a:preview:4", "a:preview:4",
                  "a:preview:4:chunk:0", 1, true, true, false},
        ApplyCase{"PreviewNumberTooLargeIsAChunk", "s", "s", "s:preview:18446744073709551616", 1,
                  true, true, false},
        ApplyCase{"EmptyPreviewNumberIsAChunk", "s", "s", "s:preview:", 1, true, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The result must be ignored without creating a session as a side effect.
TEST(ApplyStreamingResultWithoutSession, YieldsNothing) {
    BackendState state = new_backend_state(std::nullopt, nullptr);
    EXPECT_TRUE(
        apply_streaming_result(state, {"s", "s:chunk:0", {segment_with_text("x")}}).empty());
    EXPECT_FALSE(state.activeSession);
}

}  // namespace
}  // namespace quorvel::stt

/*
 * Drives finalize_streaming_session against FakeBackendWork, which starts jobs without running a
 * model. With complete_on_start left true, results are ready by the time finalize collects. With
 * it false, jobs stay running until a test supplies outcomes through finished, which collecting
 * and waiting both read, or late_results, which only a wait reads. The tests then compare the
 * returned segments with the session's counters and check whether the session was ended or kept.
 */
#include "main/sessions/session_finalize.h"

#include <gtest/gtest.h>

#include "main/backends/streaming_events.h"
#include "main/sessions/session_push.h"
#include "main/sessions/session_test_support.h"
#include "main/sessions/streaming_dispatch.h"

namespace quorvel::stt {
namespace {

using testing_support::counting_samples;
using testing_support::FakeBackendWork;
using testing_support::segment_with_text;
using testing_support::session_with_detector;
using testing_support::test_configuration;

// No detector and a chunk length of 1 s, so a push is cut purely by length: 48,000 samples at 16
// kHz become three jobs of 16,000 and leave nothing in the buffer for finalize to queue.
BackendState state_with_fixed_chunks() {
    auto configuration = test_configuration();
    configuration.chunkDurationSeconds = 1.0;
    BackendState state = new_backend_state(std::nullopt, nullptr);
    state.activeSession = new_streaming_session("s", configuration, std::nullopt);
    return state;
}

// The chunk ID follows the form the session gives its own jobs, so number 2 yields "s:chunk:2".
StreamingOutcome chunk_result(uint64_t number, std::string text) {
    return StreamingResult{"s", "s:chunk:" + std::to_string(number), {segment_with_text(text)}};
}

// The detector would score every window 0.1, yet the 100 samples still go out as a chunk. The
// preset fields show where the job's values come from: nextChunkNumber 7 gives "s:chunk:7" and
// processedSeconds 2.0 gives its start time. The fake finishes the job on start, so finalize's
// collect returns its segment.
TEST(FinalizeStreamingSession, TheRestOfTheBufferIsTheLastChunk) {
    BackendState state = new_backend_state(std::nullopt, nullptr);
    state.activeSession = session_with_detector({}, 0.1f);
    state.activeSession->buffer = counting_samples(100);
    state.activeSession->processedSeconds = 2.0;
    state.activeSession->nextChunkNumber = 7;
    FakeBackendWork work;

    auto finalized = finalize_streaming_session(state, work, "s");

    ASSERT_TRUE(finalized.ok()) << finalized.error().chain_text();
    ASSERT_EQ(work.started_jobs.size(), 1u);
    EXPECT_EQ(work.started_jobs[0].samples.size(), 100u);
    EXPECT_EQ(work.started_jobs[0].chunkID, "s:chunk:7");
    EXPECT_DOUBLE_EQ(work.started_jobs[0].startSeconds, 2.0);
    ASSERT_EQ(finalized->size(), 1u);
    EXPECT_EQ((*finalized)[0].chunkID, "s:chunk:7");
    EXPECT_FALSE(state.activeSession);
}

// With nothing buffered and nothing running, finalize skips both the queueing and the wait loop:
// it succeeds with no segments and still ends the session.
TEST(FinalizeStreamingSession, EmptyBufferIssuesNoChunk) {
    BackendState state = state_with_fixed_chunks();
    FakeBackendWork work;
    auto finalized = finalize_streaming_session(state, work, "s");
    ASSERT_TRUE(finalized.ok());
    EXPECT_TRUE(finalized->empty());
    EXPECT_TRUE(work.started_jobs.empty());
    EXPECT_FALSE(state.activeSession);
}

TEST(FinalizeStreamingSession, RefusesASessionThatIsNotActive) {
    BackendState state = state_with_fixed_chunks();
    state.activeSession->buffer = counting_samples(100);
    FakeBackendWork work;

    auto wrong = finalize_streaming_session(state, work, "other");
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().chain_text(), "Cannot finalize a session that is not active.");
    // The ID is compared before anything is changed, so a request for the wrong session costs the
    // active one neither its 100 buffered samples nor its place.
    ASSERT_TRUE(state.activeSession);
    EXPECT_EQ(state.activeSession->buffer.size(), 100u);
    EXPECT_TRUE(work.started_jobs.empty());

    // With no session at all, the first half of the same condition refuses the call before the ID
    // is read.
    BackendState none = new_backend_state(std::nullopt, nullptr);
    auto no_session = finalize_streaming_session(none, work, "s");
    ASSERT_FALSE(no_session.ok());
    EXPECT_EQ(no_session.error().chain_text(), "Cannot finalize a session that is not active.");
}

TEST(FinalizeStreamingSession, WaitsForEveryRunningJobInOrder) {
    BackendState state = state_with_fixed_chunks();
    FakeBackendWork work;
    work.complete_on_start = false;
    ASSERT_TRUE(push_session_audio(state, work, counting_samples(48000), 16000.0).ok());
    // Placed in late_results, these are invisible to finalize's collect, so each of the three
    // running chunks takes a wait of its own, hence the wait_count of 3.
    work.late_results.push_back(chunk_result(0, "a"));
    work.late_results.push_back(chunk_result(1, "b"));
    work.late_results.push_back(chunk_result(2, "c"));

    auto finalized = finalize_streaming_session(state, work, "s");

    ASSERT_TRUE(finalized.ok());
    ASSERT_EQ(finalized->size(), 3u);
    EXPECT_EQ((*finalized)[2].text, "c");
    EXPECT_EQ(work.wait_count, 3);
    EXPECT_FALSE(state.activeSession);
}

TEST(FinalizeStreamingSession, FailedResultKeepsTheSessionAndALaterFinalizeWaitsForTheRest) {
    BackendState state = state_with_fixed_chunks();
    FakeBackendWork work;
    work.complete_on_start = false;
    ASSERT_TRUE(push_session_audio(state, work, counting_samples(48000), 16000.0).ok());
    // Only two outcomes for three running chunks: the first wait applies chunk 0, the second meets
    // the failure and ends the call. That leaves 3 - 2 = 1 running, one completed and one failed.
    // The text "a" is gone with the failed call.
    work.late_results.push_back(chunk_result(0, "a"));
    work.late_results.emplace_back("s", common::Error("chunk 1 failed"));

    auto first = finalize_streaming_session(state, work, "s");

    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error().chain_text(), "chunk 1 failed");
    ASSERT_TRUE(state.activeSession);
    EXPECT_EQ(state.activeSession->runningChunkCount, 1u);
    EXPECT_EQ(state.activeSession->failedChunkCount, 1u);
    EXPECT_EQ(state.activeSession->completedChunkCount, 1u);

    // The retry finds an empty buffer and one running chunk, so it waits just once, which brings
    // wait_count from 2 to 3, and returns "c" alone.
    work.late_results.push_back(chunk_result(2, "c"));
    auto second = finalize_streaming_session(state, work, "s");
    ASSERT_TRUE(second.ok());
    ASSERT_EQ(second->size(), 1u);
    EXPECT_EQ((*second)[0].text, "c");
    EXPECT_EQ(work.wait_count, 3);
}

TEST(FinalizeStreamingSession, WaitAndDispatchFailuresKeepTheSessionAndItsCounters) {
    BackendState state = state_with_fixed_chunks();
    FakeBackendWork work;
    work.complete_on_start = false;
    ASSERT_TRUE(push_session_audio(state, work, counting_samples(16000), 16000.0).ok());

    // Here the wait itself fails, with no outcome to attribute to a chunk. The job therefore stays
    // counted as running and none is counted as failed.
    auto waited = finalize_streaming_session(state, work, "s");
    ASSERT_FALSE(waited.ok());
    EXPECT_EQ(waited.error().chain_text(), "nothing left to wait for");
    ASSERT_TRUE(state.activeSession);
    EXPECT_EQ(state.activeSession->runningChunkCount, 1u);
    EXPECT_EQ(state.activeSession->failedChunkCount, 0u);

    state.activeSession->buffer = counting_samples(10);
    // A limit of 0 makes the fake refuse every further start, so finalize now fails in dispatch,
    // before it collects or waits.
    work.start_failures_after = 0;
    auto dispatched = finalize_streaming_session(state, work, "s");
    ASSERT_FALSE(dispatched.ok());
    EXPECT_EQ(dispatched.error().chain_text(), "worker pipe closed");
    EXPECT_TRUE(state.activeSession);
}

// Session a is replaced by b while a's chunk runs; a's chunk then fails.
// Whether the failure is consumed between requests or by b's finalize, it
// must not count against b, whose finalize waits for both of its chunks.
TEST(FinalizeStreamingSession, AFailureOfAReplacedSessionIsNotCountedAgainstTheNewOne) {
    for (const bool polled_first : {true, false}) {
        SCOPED_TRACE(polled_first ? "failure polled before finalize" : "failure met by finalize");
        BackendState state = new_backend_state(std::nullopt, nullptr);
        FakeBackendWork work;
        work.complete_on_start = false;
        state.activeSession = session_with_detector({}, 0.0f, nullptr, "a");
        enqueue_session_chunk(*state.activeSession, counting_samples(1600));
        ASSERT_TRUE(dispatch_streaming_jobs(state, work).ok());

        // Session b begins with its own counters while a's job is still out in the backend; only
        // b's two chunks make up the count of 2 below.
        state.activeSession = session_with_detector({}, 0.0f, nullptr, "b");
        enqueue_session_chunk(*state.activeSession, counting_samples(1600));
        enqueue_session_chunk(*state.activeSession, counting_samples(1600));
        ASSERT_TRUE(dispatch_streaming_jobs(state, work).ok());
        ASSERT_EQ(state.activeSession->runningChunkCount, 2u);

        // The outcome carries the session ID "a", which is how it can be told apart from a failure
        // of b.
        work.finished.emplace_back("a", common::Error("chunk of a failed"));
        if (polled_first) {
            EXPECT_TRUE(poll_streaming_events(state, work).empty());
            EXPECT_EQ(state.activeSession->runningChunkCount, 2u);
            EXPECT_EQ(state.activeSession->failedChunkCount, 0u);
        }
        // Waits take from finished before late_results, so these two are reached only once a's
        // failure is out of the way.
        work.late_results.push_back(StreamingResult{"b", "b:chunk:0", {segment_with_text("x")}});
        work.late_results.push_back(StreamingResult{"b", "b:chunk:1", {segment_with_text("y")}});

        auto finalized = finalize_streaming_session(state, work, "b");

        ASSERT_TRUE(finalized.ok()) << finalized.error().chain_text();
        ASSERT_EQ(finalized->size(), 2u);
        EXPECT_EQ((*finalized)[0].chunkID, "b:chunk:0");
        EXPECT_EQ((*finalized)[1].chunkID, "b:chunk:1");
        EXPECT_TRUE(work.late_results.empty());
        EXPECT_FALSE(state.activeSession);
    }
}

// A failure no job can be named for still ends a wait of the active session.
TEST(FinalizeStreamingSession, AFailureWithoutASessionCountsAgainstTheActiveOne) {
    BackendState state = state_with_fixed_chunks();
    FakeBackendWork work;
    work.complete_on_start = false;
    ASSERT_TRUE(push_session_audio(state, work, counting_samples(16000), 16000.0).ok());
    // Built from an error alone, this outcome names no session. It is charged to the active one:
    // running goes from 1 to 0, failed from 0 to 1, and finalize returns the error with the
    // session kept.
    work.late_results.emplace_back(common::Error("unreadable reply"));

    auto finalized = finalize_streaming_session(state, work, "s");

    ASSERT_FALSE(finalized.ok());
    EXPECT_EQ(finalized.error().chain_text(), "unreadable reply");
    ASSERT_TRUE(state.activeSession);
    EXPECT_EQ(state.activeSession->runningChunkCount, 0u);
    EXPECT_EQ(state.activeSession->failedChunkCount, 1u);
}

}  // namespace
}  // namespace quorvel::stt

/*
 * Checks push_session_audio from resampling to collected results, with a scripted detector and a
 * fake backend in place of the real ones. Each push appends 16 kHz audio, lets the detector or the
 * fixed length cut it, may add a preview, then dispatches and collects. The tests read the started
 * jobs to see what was cut and the session's counters to see what was applied. The last groups
 * follow a session through a failed collect or finalize, since leftover results and detector
 * progress carry over into the next call.
 */
#include "main/sessions/session_push.h"

#include <gtest/gtest.h>

#include <string>

#include "main/backends/streaming_events.h"
#include "main/sessions/session_chunker.h"
#include "main/sessions/session_finalize.h"
#include "main/sessions/session_test_support.h"

namespace quorvel::stt {
namespace {

using testing_support::counting_samples;
using testing_support::FakeBackendWork;
using testing_support::probabilities;
using testing_support::repeat;
using testing_support::segment_with_text;
using testing_support::session_with_detector;
using testing_support::test_configuration;

// Scores the scripted detector hands out per window of 512 samples; a run of the low score after
// the high one is the pause at which the chunker cuts.
constexpr float SPEECH = 0.9f;
constexpr float SILENCE = 0.1f;

BackendState state_with(StreamingSession session) {
    BackendState state = new_backend_state(std::nullopt, nullptr);
    state.activeSession = std::move(session);
    return state;
}

// Without a detector only the chunk length decides where audio is cut, which keeps the expected
// job sizes simple to work out.
BackendState state_without_detector(double chunk_duration_seconds) {
    auto configuration = test_configuration();
    configuration.chunkDurationSeconds = chunk_duration_seconds;
    return state_with(new_streaming_session("s", configuration, std::nullopt));
}

// Keeps the order in which jobs were started, so comparing the list checks sequence as well as
// content.
std::vector<std::string> started_ids(const FakeBackendWork& work) {
    std::vector<std::string> ids;
    for (const auto& job : work.started_jobs) ids.push_back(job.chunkID);
    return ids;
}

TEST(PushSessionAudio, ResamplesAppendsAndScoresWholeWindows) {
    BackendState state = state_with(session_with_detector({}, SILENCE));
    FakeBackendWork work;

    // One second at 48 kHz becomes 16,000 samples. The detector takes whole windows only: 31 * 512
    // = 15,872 are analyzed, and the other 128 stay in the buffer until later audio completes
    // their window.
    auto pushed = push_session_audio(state, work, std::vector<float>(48000, 0.25f), 48000.0);

    ASSERT_TRUE(pushed.ok()) << pushed.error().chain_text();
    const StreamingSession& session = *state.activeSession;
    EXPECT_EQ(session.buffer.size(), 16000u);
    EXPECT_EQ(session.receivedSamples, 16000u);
    EXPECT_EQ(session.vad->windowProbabilities.size(), 31u);
    EXPECT_EQ(session.buffer.size() - session.vad->analyzedSamples, 128u);
}

TEST(PushSessionAudio, RefusesBadRatesAndMissingSessions) {
    const std::string too_long_at_1_hz = " samples at 1 Hz is too long to resample to 16 kHz";
    // The limit of 2^26 is 67,108,864 samples. At 1 Hz each input sample becomes 16,000, so 4,194
    // samples (67,104,000) would still fit and 4,195 (67,120,000) is the smallest count refused.
    const struct {
        size_t count;
        double rate;
        std::string message;
    } refused[] = {
        {160, 0.0, "invalid sample rate"},
        {160, -16000.0, "invalid sample rate"},
        // 2^26 samples at 16 kHz is the most a push may become: a million
        // samples at 1 Hz would be 64 GB.
        {1'000'000, 1.0, "audio of 1000000" + too_long_at_1_hz},
        {4195, 1.0, "audio of 4195" + too_long_at_1_hz},
        // Resampled from 1 Hz, the least rate the resampler takes.
        {4195, 0.3, "audio of 4195" + too_long_at_1_hz},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(std::to_string(c.count) + " at " + std::to_string(c.rate));
        BackendState state = state_without_detector(20.0);
        FakeBackendWork work;
        auto pushed = push_session_audio(state, work, std::vector<float>(c.count, 0.5f), c.rate);
        ASSERT_FALSE(pushed.ok());
        EXPECT_EQ(pushed.error().chain_text(), c.message);
        // Rate and length are checked before the session is touched, so a refused push leaves no
        // partial audio behind and does not move receivedSamples.
        EXPECT_TRUE(state.activeSession->buffer.empty());
        EXPECT_EQ(state.activeSession->receivedSamples, 0u);
    }

    BackendState none = new_backend_state(std::nullopt, nullptr);
    FakeBackendWork work;
    auto no_session = push_session_audio(none, work, std::vector<float>(160, 0.5f), 16000.0);
    ASSERT_FALSE(no_session.ok());
    EXPECT_EQ(no_session.error().chain_text(), "push_audio_chunk requires an active session.");
    // The rate is checked first.
    auto both = push_session_audio(none, work, std::vector<float>(160, 0.5f), 0.0);
    ASSERT_FALSE(both.ok());
    EXPECT_EQ(both.error().chain_text(), "invalid sample rate");
}

TEST(PushSessionAudio, AcceptsSmallPushesAtLowRates) {
    BackendState state = state_without_detector(20.0);
    FakeBackendWork work;
    // A low rate is not refused as such, only a result that is too long: 100 samples at 1 Hz grow
    // to 100 * 16,000 = 1,600,000.
    auto pushed = push_session_audio(state, work, std::vector<float>(100, 0.5f), 1.0);
    ASSERT_TRUE(pushed.ok()) << pushed.error().chain_text();
    EXPECT_EQ(state.activeSession->receivedSamples, 1'600'000u);
}

TEST(PushSessionAudio, NoJobIsLongerThanTheWorkerFrameCarries) {
    // A 200 s chunk length is cut into 80 s jobs, the rest kept for the next
    // push or the finalize.
    BackendState state = state_without_detector(200.0);
    FakeBackendWork work;
    for (int push = 0; push < 2; ++push) {
        // Two pushes of 100 s give 3,200,000 samples. Two jobs of 80 s take 1,280,000 each, and
        // the remaining 640,000, which start at 160 s, go out with the finalize.
        ASSERT_TRUE(push_session_audio(state, work, counting_samples(1'600'000), 16000.0).ok());
    }
    ASSERT_TRUE(finalize_streaming_session(state, work, "s").ok());
    ASSERT_EQ(started_ids(work), (std::vector<std::string>{"s:chunk:0", "s:chunk:1", "s:chunk:2"}));
    EXPECT_EQ(work.started_jobs[0].samples.size(), MAX_STREAMING_JOB_SAMPLES);
    EXPECT_EQ(work.started_jobs[1].samples.size(), MAX_STREAMING_JOB_SAMPLES);
    EXPECT_EQ(work.started_jobs[2].samples.size(), 640'000u);
    EXPECT_DOUBLE_EQ(work.started_jobs[2].startSeconds, 160.0);
}

TEST(PushSessionAudio, EmptyPushReturnsResultsFinishedMeanwhile) {
    BackendState state = state_without_detector(20.0);
    // Set by hand in place of a started job, so that applying the result below has a running chunk
    // to take off the count.
    state.activeSession->runningChunkCount = 1;
    FakeBackendWork work;
    work.finished.emplace_back(StreamingResult{"s", "s:chunk:0", {segment_with_text("late")}});

    auto pushed = push_session_audio(state, work, {}, 16000.0);

    ASSERT_TRUE(pushed.ok());
    ASSERT_EQ(pushed->size(), 1u);
    EXPECT_EQ((*pushed)[0].text, "late");
    EXPECT_EQ(state.activeSession->runningChunkCount, 0u);
    EXPECT_EQ(state.activeSession->completedChunkCount, 1u);
}

TEST(PushSessionAudio, FixedLengthChunksWithoutDetector) {
    // A length of 0.5 s is raised to 1 s: 40,000 samples give two chunks of 16,000 and leave
    // 8,000, which a true half-second cut would have taken too.
    BackendState state = state_without_detector(0.5);
    FakeBackendWork work;

    auto pushed = push_session_audio(state, work, counting_samples(40000), 16000.0);

    ASSERT_TRUE(pushed.ok());
    EXPECT_EQ(started_ids(work), (std::vector<std::string>{"s:chunk:0", "s:chunk:1"}));
    EXPECT_EQ(work.started_jobs[1].samples.size(), 16000u);
    // Sample values equal their index, so a first value of 16,000 shows that the second chunk
    // starts exactly where the first ended.
    EXPECT_EQ(work.started_jobs[1].samples.front(), 16000.0f);
    // Both ran and were collected in the same push, in chunk order.
    ASSERT_EQ(pushed->size(), 2u);
    EXPECT_EQ((*pushed)[1].chunkID, "s:chunk:1");
    EXPECT_FALSE((*pushed)[1].isPreview);
    EXPECT_EQ(state.activeSession->runningChunkCount, 0u);
    EXPECT_EQ(state.activeSession->buffer.size(), 8000u);
}

TEST(PushSessionAudio, DetectorErrorFallsBackToFixedChunksInTheSamePush) {
    auto configuration = test_configuration();
    configuration.chunkDurationSeconds = 1.0;
    std::deque<common::Result<float>> script;
    // The very first window fails to score. The session then drops its detector, and because the
    // fixed-length cut runs after the chunker in the same push, the audio is cut at 1 s without
    // waiting for another push.
    script.emplace_back(common::Error("model run failed"));
    SessionVad vad;
    vad.silero = std::make_unique<testing_support::ScriptedProbabilitySource>(std::move(script));
    BackendState state = state_with(new_streaming_session("s", configuration, std::move(vad)));
    FakeBackendWork work;

    auto pushed = push_session_audio(state, work, counting_samples(40000), 16000.0);

    ASSERT_TRUE(pushed.ok());
    EXPECT_FALSE(state.activeSession->vad);
    EXPECT_EQ(started_ids(work), (std::vector<std::string>{"s:chunk:0", "s:chunk:1"}));
    EXPECT_EQ(state.activeSession->buffer.size(), 8000u);
}

// A preview is due once the buffer has grown by 24,000 samples since the last one, and a cut
// restarts that count. The script holds 93 speech windows (47,616 samples) and 10 silent ones;
// after it the detector reports speech again, so there is exactly one pause to cut at.
TEST(PushSessionAudio, PreviewsNeedGrowthAndRestartAfterACut) {
    std::vector<float> windows;
    repeat(windows, 93, SPEECH);
    repeat(windows, 10, SILENCE);
    BackendState state = state_with(session_with_detector(probabilities(windows), SPEECH));
    FakeBackendWork work;
    // Returns only the IDs of jobs started by this push, found by noting how many there were
    // before it.
    auto push = [&](size_t count) {
        size_t before = work.started_jobs.size();
        auto pushed = push_session_audio(state, work, std::vector<float>(count, 0.1f), 16000.0);
        EXPECT_TRUE(pushed.ok());
        std::vector<std::string> ids;
        for (size_t i = before; i < work.started_jobs.size(); ++i) {
            ids.push_back(work.started_jobs[i].chunkID);
        }
        return ids;
    };
    using Ids = std::vector<std::string>;

    EXPECT_EQ(push(16000), Ids{});
    EXPECT_EQ(push(8000), Ids{"s:preview:0"});  // buffer reaches 24,000
    // This refers into started_jobs, which may reallocate when another job is added, so it must be
    // read before the next push.
    const StreamingJob& preview = work.started_jobs.back();
    EXPECT_EQ(preview.samples.size(), 24000u);
    EXPECT_TRUE(preview.configuration.previewOnly);
    // The preview flag belongs to the job's copy of the configuration; set on the session's own,
    // it would mark later chunks as previews.
    EXPECT_FALSE(state.activeSession->configuration.previewOnly);
    EXPECT_EQ(push(16000), Ids{});              // 40,000: needs 48,000
    // The number repeats because no chunk has been cut since the last preview; it moves to 1 only
    // after chunk 0 is out.
    EXPECT_EQ(push(8000), Ids{"s:preview:0"});  // 48,000
    EXPECT_EQ(push(5120), Ids{"s:chunk:0"});    // the pause cuts 98 windows; no preview
    // The buffer stood at 53,120 samples, or 103 whole windows. The cut falls halfway into the
    // pause, after 93 + 5 = 98 windows, so 50,176 samples leave and 2,944 remain.
    EXPECT_EQ(state.activeSession->buffer.size(), 53120u - 98 * 512);
    // Brings the buffer to 23,999, one sample short of a preview, so the next push of a single
    // sample tests the exact boundary.
    EXPECT_EQ(push(24000 - 2944 - 1), Ids{});
    EXPECT_EQ(push(1), Ids{"s:preview:1"});  // back to 24,000 after the cut
    // Previews count as completed too: three of them and one chunk.
    EXPECT_EQ(state.activeSession->completedChunkCount, 4u);
}

TEST(PushSessionAudio, NoSecondPreviewWhileOneIsRunning) {
    BackendState state = state_with(session_with_detector({}, SPEECH));
    FakeBackendWork work;
    work.complete_on_start = false;
    // Each push adds the full 24,000 samples a preview needs, so at the second push only the
    // preview still running holds the next one back.
    const std::vector<float> second(24000, 0.1f);

    ASSERT_TRUE(push_session_audio(state, work, second, 16000.0).ok());
    ASSERT_EQ(work.started_jobs.size(), 1u);
    ASSERT_TRUE(push_session_audio(state, work, second, 16000.0).ok());
    EXPECT_EQ(work.started_jobs.size(), 1u);

    // The result arrives: the push that collects it still saw it running.
    work.finished.emplace_back(StreamingResult{"s", "s:preview:0", {segment_with_text("hi")}});
    // Previews are decided before results are collected, so this push returns the partial segment
    // but starts nothing.
    auto collected = push_session_audio(state, work, {}, 16000.0);
    ASSERT_TRUE(collected.ok());
    ASSERT_EQ(collected->size(), 1u);
    EXPECT_TRUE((*collected)[0].isPreview);
    EXPECT_EQ((*collected)[0].eventType, "partial_segment");
    EXPECT_EQ(work.started_jobs.size(), 1u);

    // Even an empty push can start the preview that is overdue; it covers the whole buffer, 24,000
    // + 24,000 samples.
    ASSERT_TRUE(push_session_audio(state, work, {}, 16000.0).ok());
    ASSERT_EQ(work.started_jobs.size(), 2u);
    EXPECT_EQ(work.started_jobs[1].samples.size(), 48000u);
}

TEST(PushSessionAudio, DispatchFailureFailsThePush) {
    BackendState state = state_without_detector(1.0);
    FakeBackendWork work;
    // The fake accepts one start and refuses the second. All three chunks had been numbered and
    // queued by then, so nextChunkNumber is 3 although only one job is running. That job has
    // finished in the fake, but the push returns before collecting it and the count stays at 1.
    work.start_failures_after = 1;

    auto pushed = push_session_audio(state, work, counting_samples(48000), 16000.0);

    ASSERT_FALSE(pushed.ok());
    EXPECT_EQ(pushed.error().chain_text(), "worker pipe closed");
    // One job started; the two after the failure are lost.
    EXPECT_EQ(state.activeSession->runningChunkCount, 1u);
    EXPECT_TRUE(state.activeSession->queuedJobs.empty());
    EXPECT_EQ(state.activeSession->nextChunkNumber, 3u);
}

// A collect that meets a failure stops there; what it had already taken is
// kept, still counted as running, and applied by the next consumer.
TEST(CollectAfterFailure, KeepsLaterResultsForTheNextConsumer) {
    BackendState state = state_without_detector(1.0);
    FakeBackendWork work;
    work.complete_on_start = false;
    ASSERT_TRUE(push_session_audio(state, work, counting_samples(48000), 16000.0).ok());
    ASSERT_EQ(state.activeSession->runningChunkCount, 3u);

    // Success, failure, success in one batch: the collect applies "a", stops at the failure of
    // chunk 1, and holds "c" back. Of three running chunks one is then completed, one failed and
    // one still counted as running.
    work.finished.emplace_back(StreamingResult{"s", "s:chunk:0", {segment_with_text("a")}});
    work.finished.emplace_back("s", common::Error("chunk 1 failed"));
    work.finished.emplace_back(StreamingResult{"s", "s:chunk:2", {segment_with_text("c")}});
    auto pushed = push_session_audio(state, work, {}, 16000.0);

    ASSERT_FALSE(pushed.ok());
    EXPECT_EQ(pushed.error().chain_text(), "chunk 1 failed");
    const StreamingSession& session = *state.activeSession;
    EXPECT_EQ(session.completedChunkCount, 1u);
    EXPECT_EQ(session.failedChunkCount, 1u);
    EXPECT_EQ(session.runningChunkCount, 1u);

    // The poll applies the kept result without asking the backend for anything new, and reports it
    // as a segment event followed by a progress event with the updated counts.
    auto events = poll_streaming_events(state, work);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].id, "streaming-events");
    EXPECT_EQ(events[0].event->segment->text, "c");
    EXPECT_EQ(events[1].event->progress->runningChunkCount, 0u);
    EXPECT_EQ(events[1].event->progress->completedChunkCount, 2u);

    // Nothing is left to wait for.
    auto finalized = finalize_streaming_session(state, work, "s");
    ASSERT_TRUE(finalized.ok());
    // The running count is already 0, so finalize never enters its wait loop; a wait here would
    // fail, as the fake has nothing to give.
    EXPECT_EQ(work.wait_count, 0);
}

TEST(CollectAfterFailure, FinalizeWaitsForKeptResultsFirst) {
    BackendState state = state_without_detector(1.0);
    FakeBackendWork work;
    work.complete_on_start = false;
    ASSERT_TRUE(push_session_audio(state, work, counting_samples(32000), 16000.0).ok());
    work.finished.emplace_back("s", common::Error("chunk 0 failed"));
    work.finished.emplace_back(StreamingResult{"s", "s:chunk:1", {segment_with_text("b")}});
    // Stops at chunk 0's failure and keeps chunk 1's result, which still counts as running. If
    // finalize waited on the backend before using it, it would meet an empty fake and fail.
    ASSERT_FALSE(push_session_audio(state, work, {}, 16000.0).ok());

    // finalize's own collect applies the kept result.
    auto finalized = finalize_streaming_session(state, work, "s");
    ASSERT_TRUE(finalized.ok());
    ASSERT_EQ(finalized->size(), 1u);
    EXPECT_EQ((*finalized)[0].text, "b");
    EXPECT_FALSE(state.activeSession);
}

TEST(PushAfterFailedFinalize, ChunksTheNewBufferFromItsStart) {
    std::shared_ptr<std::vector<float>> scored;
    BackendState state = state_with(session_with_detector({}, SPEECH, &scored));
    FakeBackendWork work;
    work.complete_on_start = false;
    // 20,480 samples are exactly 40 windows, so the detector's progress equals the buffer length.
    // It is also below the 24,000 that would start a preview.
    ASSERT_TRUE(push_session_audio(state, work, counting_samples(20480), 16000.0).ok());
    ASSERT_EQ(state.activeSession->vad->analyzedSamples, 20480u);

    // The last chunk is dispatched but never answered.
    auto finalized = finalize_streaming_session(state, work, "s");
    ASSERT_FALSE(finalized.ok());
    ASSERT_TRUE(state.activeSession);
    EXPECT_TRUE(state.activeSession->buffer.empty());

    // Dropping the earlier record leaves only windows scored by the push below.
    scored->clear();
    // The old progress of 20,480 exceeds the new buffer of 1,100 and is cleared, so scoring
    // restarts at the first new sample. Two windows fit, beginning at values 5,000 and 5,000 +
    // 512, and 1,100 - 1,024 = 76 samples wait for more audio.
    ASSERT_TRUE(push_session_audio(state, work, counting_samples(1100, 5000.0f), 16000.0).ok());
    const SessionVad& vad = *state.activeSession->vad;
    EXPECT_EQ(*scored, (std::vector<float>{5000.0f, 5512.0f}));
    EXPECT_EQ(vad.windowProbabilities.size(), 2u);
    EXPECT_EQ(vad.analyzedSamples, 1024u);
    EXPECT_EQ(vad.lastPreviewBufferLength, 0u);
}

}  // namespace
}  // namespace quorvel::stt

/*
 * Checks where session audio is cut, both by detector probabilities and at fixed lengths. A
 * scripted detector supplies one probability per 512-sample window, and the buffer is filled with
 * samples whose value is their position, so a wrong offset shows up as a wrong number. The table
 * runs one push per case through chunk_session_audio; the separate tests cover state carried
 * between calls, a failing detector and sessions without one.
 */
#include "main/sessions/session_chunker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "main/sessions/session_test_support.h"

namespace quorvel::stt {
namespace {

using testing_support::counting_samples;
using testing_support::probabilities;
using testing_support::repeat;
using testing_support::session_with_detector;

// The two levels fall on either side of SPEECH_PROBABILITY_THRESHOLD.
constexpr float SPEECH = 0.9f;
constexpr float SILENCE = 0.1f;
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// The next chunk number can exceed the count of queued chunks, because a dropped silent chunk uses
// up a number too.
struct ChunkCase {
    const char* name;
    std::vector<float> windows;           // one probability per window pushed
    std::vector<size_t> queued_windows;   // window counts of the queued chunks
    std::vector<std::string> queued_ids;  // their chunk ids
    uint64_t nextChunkNumber;
    size_t remaining_windows;
};

// Speech followed by silence, the shape of a pause. With run(30, 10) there are 40 windows, 10 of
// them trailing silence, so the cut falls at 40 - 10 / 2 = 35 and 5 windows stay. With run(20, 11)
// it is 31 - 11 / 2 = 26, as the division rounds down.
std::vector<float> run(size_t speech, size_t silence) {
    std::vector<float> windows;
    repeat(windows, speech, SPEECH);
    repeat(windows, silence, SILENCE);
    return windows;
}

// Exactly FORCED_CUT_WINDOWS windows with one dip, and no pause as long as the dip is not a long
// silent run. The search covers the last 62 windows, indexes 313 to 374, and the cut falls just
// after the lowest: a dip at 320 queues 321 windows and leaves 54. A lower value at index 300 is
// out of reach.
std::vector<float> forced(size_t lowest_index, float lowest = 0.6f) {
    std::vector<float> windows(375, SPEECH);
    windows[lowest_index] = lowest;
    return windows;
}

class ChunkCuts : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(ChunkCuts, CutsWhereTheProbabilitiesSay) {
    const ChunkCase& c = GetParam();
    auto session = session_with_detector(probabilities(c.windows));
    // The whole input arrives in one push, yet the cut is decided after each scored window, just
    // as if the audio had come in small pieces.
    session.buffer = counting_samples(c.windows.size() * 512);

    chunk_session_audio(session);

    ASSERT_EQ(session.queuedJobs.size(), c.queued_windows.size());
    for (size_t i = 0; i < c.queued_windows.size(); ++i) {
        EXPECT_EQ(session.queuedJobs[i].samples.size(), c.queued_windows[i] * 512) << i;
        EXPECT_EQ(session.queuedJobs[i].chunkID, c.queued_ids[i]);
    }
    EXPECT_EQ(session.nextChunkNumber, c.nextChunkNumber);
    ASSERT_TRUE(session.vad);
    EXPECT_EQ(session.vad->windowProbabilities.size(), c.remaining_windows);
    // The scores, the analyzed count and the buffer must shrink together at a cut, or later
    // windows would be read from the wrong place.
    EXPECT_EQ(session.vad->analyzedSamples, c.remaining_windows * 512);
    EXPECT_EQ(session.buffer.size(), c.remaining_windows * 512);
    // What is left is the tail of what was pushed, so nothing was lost or reordered.
    if (!session.buffer.empty()) {
        // For example, 40 windows pushed with 5 left means the first remaining sample is 35 * 512
        // = 17920.
        EXPECT_EQ(session.buffer.front(),
                  static_cast<float>((c.windows.size() - c.remaining_windows) * 512));
    }
}

std::vector<float> concat(std::vector<float> a, const std::vector<float>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Sets single windows by index, to place a NaN, a tie or a signed zero in an otherwise regular
// run.
std::vector<float> with_at(std::vector<float> windows,
                           std::initializer_list<std::pair<size_t, float>> values) {
    for (auto [index, value] : values) windows[index] = value;
    return windows;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, ChunkCuts,
    ::testing::Values(
        ChunkCase{"PauseCutKeepsHalfThePause", run(30, 10), {35}, {"s:chunk:0"}, 1, 5},
        ChunkCase{"NineSilentWindowsAreNoPause", run(31, 9), {}, {}, 0, 40},
        ChunkCase{"ThirtyWindowsAreTooFewForAPauseCut", run(20, 10), {}, {}, 0, 30},
        ChunkCase{"OddPauseRoundsTheKeptHalfDown", run(20, 11), {26}, {"s:chunk:0"}, 1, 5},
        ChunkCase{"NaNEndsTheTrailingRun", concat(run(30, 5), concat({NaN}, run(0, 4))),
                  {}, {}, 0, 40},
        ChunkCase{"SilenceIsFlushedAt156Windows", run(0, 156), {}, {}, 1, 0},
        ChunkCase{"SilenceBelow156WindowsIsKept", run(0, 155), {}, {}, 0, 155},
        ChunkCase{"NaNIsNeverSpeech", with_at(run(0, 156), {{3, NaN}, {100, NaN}}),
                  {}, {}, 1, 0},
        ChunkCase{"FlushThenSpeechNumbersTheChunkOne", concat(run(0, 156), run(30, 10)),
                  {35}, {"s:chunk:1"}, 2, 5},
        ChunkCase{"ForcedCutAfterTheLeastProbableWindow", forced(320),
                  {321}, {"s:chunk:0"}, 1, 54},
        ChunkCase{"ForcedCutLooksBackOnly62Windows", with_at(forced(340, 0.7f), {{300, 0.55f}}),
                  {341}, {"s:chunk:0"}, 1, 34},
        ChunkCase{"ForcedCutTakesTheEarlierOfTies", with_at(forced(330), {{350, 0.6f}}),
                  {331}, {"s:chunk:0"}, 1, 44},
        ChunkCase{"ForcedCutAtTheLastWindowTakesAll", forced(374),
                  {375}, {"s:chunk:0"}, 1, 0},
        ChunkCase{"ForcedCutOrdersNegativeZeroFirst", with_at(forced(340, 0.0f), {{350, -0.0f}}),
                  {351}, {"s:chunk:0"}, 1, 24},
        ChunkCase{"ForcedCutSkipsPositiveNaN", with_at(forced(360, 0.8f), {{330, NaN}}),
                  {361}, {"s:chunk:0"}, 1, 14},
        ChunkCase{"ForcedCutPicksNegativeNaN", with_at(forced(360, 0.0f), {{330, -NaN}}),
                  {331}, {"s:chunk:0"}, 1, 44}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST(ChunkSessionAudio, SilentFlushKeepsTheClockAndNumbering) {
    std::vector<float> windows = run(0, 156);
    // One script serves both calls, since the detector scores the session as a single stream: 156
    // silent windows for the first push, then 40 for the second.
    auto session = session_with_detector(probabilities(concat(windows, run(30, 10))));
    session.buffer = counting_samples(156 * 512);
    chunk_session_audio(session);
    EXPECT_TRUE(session.queuedJobs.empty());
    // 156 * 512 / 16000 = 4.992 seconds of silence, dropped but still counted.
    EXPECT_DOUBLE_EQ(session.processedSeconds, 4.992);
    EXPECT_EQ(session.nextChunkNumber, 1u);

    // Speech right after is chunk 1 and starts where the silence ended.
    session.buffer = counting_samples(40 * 512);
    chunk_session_audio(session);
    ASSERT_EQ(session.queuedJobs.size(), 1u);
    EXPECT_EQ(session.queuedJobs[0].chunkID, "s:chunk:1");
    EXPECT_DOUBLE_EQ(session.queuedJobs[0].startSeconds, 4.992);
    // The clock moves only past the 35 windows that were cut; the 5 kept ones count when their own
    // chunk is cut.
    EXPECT_DOUBLE_EQ(session.processedSeconds, 4.992 + 35 * 512 / 16000.0);
}

TEST(ChunkSessionAudio, ScoresEachWindowOnceAcrossCalls) {
    std::shared_ptr<std::vector<float>> scored;
    auto session = session_with_detector({}, SPEECH, &scored);
    session.buffer = counting_samples(1000);
    chunk_session_audio(session);
    // The first call could score one window of the 1000 samples, leaving 488 unscored. The new
    // samples continue the count, so the second window spans the boundary between the two pushes.
    session.buffer.insert(session.buffer.end(), 1000, 0.0f);
    for (size_t i = 1000; i < 2000; ++i) session.buffer[i] = static_cast<float>(i);
    chunk_session_audio(session);

    // Windows start at 0, 512, 1024; the 464 samples after them wait.
    EXPECT_EQ(*scored, (std::vector<float>{0.0f, 512.0f, 1024.0f}));
    EXPECT_EQ(session.vad->analyzedSamples, 1536u);
    EXPECT_EQ(session.buffer.size(), 2000u);
}

TEST(ChunkSessionAudio, DetectorErrorKeepsEarlierCutsAndDropsTheDetector) {
    // The first 40 scores produce a cut at 35 windows, and the error comes on the 41st. A chunk
    // cut earlier in the same call must still be queued.
    auto script = probabilities(run(30, 10));
    script.emplace_back(common::Error("model run failed"));
    auto session = session_with_detector(std::move(script));
    session.buffer = counting_samples(50 * 512);

    chunk_session_audio(session);

    ASSERT_EQ(session.queuedJobs.size(), 1u);
    EXPECT_EQ(session.queuedJobs[0].samples.size(), 35u * 512);
    EXPECT_FALSE(session.vad);
    // The five kept windows and the ten unscored ones stay buffered.
    EXPECT_EQ(session.buffer.size(), 15u * 512);
    EXPECT_EQ(session.buffer.front(), 35.0f * 512);
}

TEST(ChunkSessionAudio, WithoutDetectorDoesNothing) {
    auto session = new_streaming_session("s", testing_support::test_configuration(), std::nullopt);
    // 200 windows would be enough for a silent flush or for several fixed-length chunks, so an
    // untouched buffer shows that this function leaves such sessions to cut_fixed_length_chunks.
    session.buffer = counting_samples(200 * 512);
    chunk_session_audio(session);
    EXPECT_EQ(session.buffer.size(), 200u * 512);
    EXPECT_TRUE(session.queuedJobs.empty());
}

// NaN and negative durations count as zero and are then raised to the floor of 16000 samples.
// Values too large for 64 bits saturate before the cast, which would otherwise be undefined, and
// then come down to the ceiling of 80 * 16000 = 1280000.
TEST(FixedChunkLength, RoundsAndHasAFloorAndACeiling) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double seconds;
        uint64_t samples;
    } cases[] = {
        {20.0, 320000},
        {0.5, 16000},
        {1.0, 16000},
        {1.5, 24000},
        {2.00003, 32000},  // 32000.48 rounds down
        {2.00004, 32001},  // 32000.64 rounds up
        {-3.0, 16000},
        {std::nan(""), 16000},
        {-inf, 16000},
        {80.0, 1280000},
        // Longer chunks would not fit the worker's frame.
        {200.0, MAX_STREAMING_JOB_SAMPLES},
        {1e300, MAX_STREAMING_JOB_SAMPLES},
        {inf, MAX_STREAMING_JOB_SAMPLES},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fixed_chunk_length(c.seconds), c.samples) << c.seconds;
    }
}

TEST(CutFixedLengthChunks, CutsWholeChunksOnly) {
    auto configuration = testing_support::test_configuration();
    // Half a second would be 8000 samples, but the floor raises it to 16000. The 40000 samples
    // therefore give two chunks, the second starting at 1.0 seconds, and the last 8000 wait for
    // more audio.
    configuration.chunkDurationSeconds = 0.5;
    auto session = new_streaming_session("s", configuration, std::nullopt);
    session.buffer = counting_samples(40000);

    cut_fixed_length_chunks(session);

    ASSERT_EQ(session.queuedJobs.size(), 2u);
    EXPECT_EQ(session.queuedJobs[0].samples.size(), 16000u);
    EXPECT_EQ(session.queuedJobs[1].samples.front(), 16000.0f);
    EXPECT_EQ(session.queuedJobs[1].chunkID, "s:chunk:1");
    EXPECT_DOUBLE_EQ(session.queuedJobs[1].startSeconds, 1.0);
    EXPECT_EQ(session.buffer.size(), 8000u);
    EXPECT_EQ(session.buffer.front(), 32000.0f);
}

}  // namespace
}  // namespace quorvel::stt

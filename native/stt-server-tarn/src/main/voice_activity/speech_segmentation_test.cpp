/*
 * Checks both segmentation stages separately and then together, with a scripted detector in place
 * of the model. A script maps a window index to a probability, so expected boundaries follow from
 * window arithmetic: window w covers samples 512w to 512w + 512, and padding adds 3200 on each
 * side. The merge cases bypass the detector and feed first-stage pieces directly. The last group
 * plants a scripted detector in the cache under the path it then asks for, so no model file is
 * needed except where a failed load is the point.
 */
#include "main/voice_activity/speech_segmentation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <ostream>
#include <vector>

#include "main/voice_activity/scripted_speech_detector_test_support.h"

namespace quorvel::stt {

// GoogleTest finds PrintTo by argument-dependent lookup, so both overloads must stay in the type's
// own namespace, outside the unnamed one below.
void PrintTo(const SpeechPiece& piece, std::ostream* out) {
    *out << "{" << piece.startSample << ", " << piece.endSample << ", " << piece.startSeconds
         << "}";
}

void PrintTo(const FirstStagePiece& piece, std::ostream* out) {
    *out << "(" << piece.startSeconds << " s, " << piece.endSeconds << " s)";
}

namespace {

using testing_support::constant_probability;
using testing_support::ScriptedSpeechDetector;
using testing_support::speech_in_windows;

// At 16 kHz this is 312.5 windows, so the 313th is half padding.
constexpr size_t TEN_SECONDS = 160000;

// The sample values don't affect the scripts, which see only the window index. A failure is
// recorded here and gives an empty list, so the caller's comparison still runs.
std::vector<FirstStagePiece> segment(ScriptedSpeechDetector::Script script, size_t sample_count,
                                     double chunk_duration_seconds = 20.0) {
    ScriptedSpeechDetector detector(std::move(script));
    std::vector<float> samples(sample_count, 0.25f);
    auto pieces = segment_speech_offline(detector, samples, chunk_duration_seconds);
    EXPECT_TRUE(pieces.ok()) << pieces.error().chain_text();
    return pieces.ok() ? *pieces : std::vector<FirstStagePiece>{};
}

// The expected piece is 20,480 - 3200 = 17,280 to 51,200 + 3200 = 54,400.
TEST(SegmentSpeechOffline, PadsAPieceAndClosesItAfterHalfASecondOfSilence) {
    // Windows 40 to 99 are samples 20,480 to 51,200.
    EXPECT_EQ(segment(speech_in_windows(40, 99), TEN_SECONDS),
              (std::vector<FirstStagePiece>{{17280 / 16000.0, 54400 / 16000.0}}));
}

// Fifteen silent windows are 7680 samples, under the 8000 that close a piece; sixteen are 8192. In
// the second case speech stops at 25,600 and resumes with window 66 at 33,792, which padding turns
// into the 28,800 and 30,592 below.
TEST(SegmentSpeechOffline, FifteenSilentWindowsStayInsideThePieceSixteenCloseIt) {
    const auto with_pause = [](size_t silent_windows) {
        return [silent_windows](size_t w) {
            const bool in_pause = w >= 50 && w < 50 + silent_windows;
            return (w >= 10 && w < 90 && !in_pause) ? 0.9f : 0.1f;
        };
    };
    EXPECT_EQ(segment(with_pause(15), TEN_SECONDS),
              (std::vector<FirstStagePiece>{{1920 / 16000.0, 49280 / 16000.0}}));
    EXPECT_EQ(segment(with_pause(16), TEN_SECONDS),
              (std::vector<FirstStagePiece>{{1920 / 16000.0, 28800 / 16000.0},
                                            {30592 / 16000.0, 49280 / 16000.0}}));
}

TEST(SegmentSpeechOffline, ProbabilityOfExactlyOneHalfIsSpeech) {
    EXPECT_EQ(segment(speech_in_windows(10, 19), 32000).size(), 1u);
    // The largest float under one half, so the comparison is tested right at its edge.
    const float below = std::nextafter(0.5f, 0.0f);
    EXPECT_TRUE(
        segment([&](size_t w) { return w >= 10 && w <= 19 ? below : 0.0f; }, 32000).empty());
    EXPECT_EQ(segment([](size_t w) { return w >= 10 && w <= 19 ? 0.5f : 0.0f; }, 32000),
              (std::vector<FirstStagePiece>{{1920 / 16000.0, 13440 / 16000.0}}));
}

// Padding makes the two pieces overlap by 6912 samples. The second reaches the limit too, at
// 160,000 - 79,872 = 80,128 samples, but only in the last window, so no third piece opens.
TEST(SegmentSpeechOffline, MaximumLengthClosesAPieceAndTheSameWindowOpensTheNext) {
    // Window 156 ends at 80,384, the first end 80,000 samples from the start;
    // the next piece starts at that window (79,872).
    EXPECT_EQ(segment(constant_probability(0.9f), TEN_SECONDS, 5.0),
              (std::vector<FirstStagePiece>{{0.0, 83584 / 16000.0}, {76672 / 16000.0, 10.0}}));
}

// NaN is in the list because it must fail the `> 0` test and so mean no limit, like zero and
// negatives.
TEST(SegmentSpeechOffline, WithoutAPositiveMaximumSpeechStaysOnePiece) {
    for (double duration : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
        EXPECT_EQ(segment(constant_probability(0.9f), TEN_SECONDS, duration),
                  (std::vector<FirstStagePiece>{{0.0, 10.0}}))
            << duration;
    }
}

// Speech fills the whole buffer, so padding is clipped at both ends and the piece is exactly as
// long as the buffer. 4000 samples are 0.25 s, which is kept.
TEST(SegmentSpeechOffline, PiecesUnderAQuarterSecondAreDiscarded) {
    EXPECT_TRUE(segment(constant_probability(1.0f), 3999).empty());
    EXPECT_EQ(segment(constant_probability(1.0f), 4000),
              (std::vector<FirstStagePiece>{{0.0, 0.25}}));
}

// The second window holds 1000 - 512 = 488 real samples, so index 487 is the last one and 488 the
// first zero. No reset is expected, since that belongs to the caller.
TEST(SegmentSpeechOffline, ScoresEveryWindowOnceWithTheLastZeroPadded) {
    ScriptedSpeechDetector detector(constant_probability(0.0f));
    std::vector<float> samples(1000, 1.0f);
    ASSERT_TRUE(segment_speech_offline(detector, samples, 20.0).ok());
    ASSERT_EQ(detector.windows.size(), 2u);
    const std::vector<float>& last = detector.windows[1];
    ASSERT_EQ(last.size(), 512u);
    EXPECT_EQ(last[487], 1.0f);
    EXPECT_EQ(last[488], 0.0f);
    EXPECT_EQ(last[511], 0.0f);
    EXPECT_EQ(detector.resets, 0u);
}

// Speech is open when scoring fails, yet the call returns the error alone, and no window is scored
// after the failing one.
TEST(SegmentSpeechOffline, ScoringFailureEndsTheCall) {
    ScriptedSpeechDetector detector(constant_probability(0.9f));
    detector.fail_at = 3;
    std::vector<float> samples(TEN_SECONDS, 0.0f);
    auto pieces = segment_speech_offline(detector, samples, 20.0);
    ASSERT_FALSE(pieces.ok());
    EXPECT_EQ(pieces.error().chain_text(),
              "failed to detect speech segments with Silero ONNX VAD: scripted scoring failure");
    EXPECT_EQ(detector.windows.size(), 3u);
}

// `name` becomes part of the test's name, so it must be unique and use only characters GoogleTest
// accepts there.
struct MergeCase {
    const char* name;
    std::vector<FirstStagePiece> first_stage;
    uint64_t sampleCount;
    std::vector<SpeechPiece> expected;
};

class MergeSpeechPieces : public ::testing::TestWithParam<MergeCase> {};

TEST_P(MergeSpeechPieces, Merges) {
    const MergeCase& c = GetParam();
    EXPECT_EQ(merge_speech_pieces(c.first_stage, c.sampleCount), c.expected);
}

const double NaN = std::numeric_limits<double>::quiet_NaN();

// Gaps decide most cases. In PendingShortPieceJoinsTheNextLongOne the piece at 2.6 s lies 0.6 s
// after the first, too far to extend it, so it waits; the long piece at 3.4 s is 0.4 s after its
// end and takes over its start, giving 41,600 to 80,000. In the NaN case both pieces are long, so
// they stay separate although they overlap.
INSTANTIATE_TEST_SUITE_P(
    Cases, MergeSpeechPieces,
    ::testing::Values(
        // 16001/16000 x 16000 is slightly above 16,001 and rounds up.
        MergeCase{"EndRoundsUpThroughSeconds",
                  {{0.0, 16001.0 / 16000.0}},
                  TEN_SECONDS,
                  {{0, 16002, 0.0}}},
        MergeCase{"ShortPieceCloseAfterAMergedOneExtendsIt",
                  {{0.0, 2.0}, {2.4, 2.9}},
                  TEN_SECONDS,
                  {{0, 46400, 0.0}}},
        MergeCase{"PendingShortPieceJoinsTheNextLongOne",
                  {{0.0, 2.0}, {2.6, 3.0}, {3.4, 5.0}},
                  TEN_SECONDS,
                  {{0, 32000, 0.0}, {41600, 80000, 2.6}}},
        MergeCase{"PendingShortPieceTooFarFromTheNextLongOneIsDropped",
                  {{2.6, 3.0}, {3.6, 5.0}},
                  TEN_SECONDS,
                  {{57600, 80000, 3.6}}},
        MergeCase{"PendingPieceLeftAtTheEndIsDropped", {{0.0, 0.5}}, TEN_SECONDS, {}},
        MergeCase{"ShortPiecesGrowThePendingOne",
                  {{0.0, 0.5}, {0.8, 1.2}, {1.5, 3.0}},
                  TEN_SECONDS,
                  {{0, 48000, 0.0}}},
        MergeCase{"AFarShortPieceReplacesThePendingOne",
                  {{0.0, 0.5}, {2.0, 2.5}, {2.8, 4.0}},
                  TEN_SECONDS,
                  {{32000, 64000, 2.0}}},
        MergeCase{"GapOfExactlyHalfASecondMerges",
                  {{0.0, 2.0}, {2.5, 3.0}},
                  TEN_SECONDS,
                  {{0, 48000, 0.0}}},
        MergeCase{"NegativeAndNaNStartsCountAsZero",
                  {{-1.0, 1.5}, {NaN, 3.0}},
                  32000,
                  {{0, 24000, 0.0}, {0, 32000, 0.0}}},
        MergeCase{"PiecesAreClampedToTheBufferAndEmptyOnesSkipped",
                  {{1.0, 5.0}, {3.0, 4.0}},
                  32000,
                  {{16000, 32000, 1.0}}}),
    [](const ::testing::TestParamInfo<MergeCase>& info) { return info.param.name; });

class FindSpeechPieces : public ::testing::Test {
protected:
    // The cache owns the detector; the returned reference stays valid while that entry is in
    // place. The key must equal the path the tests pass.
    ScriptedSpeechDetector& install(ScriptedSpeechDetector::Script script) {
        auto detector = std::make_unique<ScriptedSpeechDetector>(std::move(script));
        ScriptedSpeechDetector& ref = *detector;
        detectors_["vad.onnx"] = std::move(detector);
        return ref;
    }

    SpeechDetectorCache detectors_;
};

// Passing no path as well shows that the empty buffer is checked first; otherwise this would be
// the missing-model error.
TEST_F(FindSpeechPieces, EmptyBufferNeedsNoDetector) {
    auto pieces = find_speech_pieces({}, 20.0, std::nullopt, detectors_);
    ASSERT_TRUE(pieces.ok());
    EXPECT_TRUE(pieces->empty());
    EXPECT_TRUE(detectors_.empty());
}

TEST_F(FindSpeechPieces, AudioWithoutADetectorPathFails) {
    std::vector<float> samples(100, 0.0f);
    auto pieces = find_speech_pieces(samples, 20.0, std::nullopt, detectors_);
    ASSERT_FALSE(pieces.ok());
    EXPECT_EQ(pieces.error().chain_text(),
              "Silero ONNX VAD model is required for local STT speech chunking but was not found.");
}

// Messages run from the outermost context inwards. The cache must stay empty, so a failed load
// leaves no entry behind.
TEST_F(FindSpeechPieces, UnloadableDetectorIsReportedWithItsPath) {
    std::vector<float> samples(100, 0.0f);
    auto pieces = find_speech_pieces(samples, 20.0, "/nonexistent/vad.onnx", detectors_);
    ASSERT_FALSE(pieces.ok());
    ASSERT_GE(pieces.error().messages().size(), 2u);
    EXPECT_EQ(pieces.error().messages()[0],
              "failed to load Silero ONNX VAD model at /nonexistent/vad.onnx");
    EXPECT_EQ(pieces.error().messages()[1],
              "failed to read Silero ONNX VAD model at /nonexistent/vad.onnx");
    EXPECT_TRUE(detectors_.empty());
}

// The piece lasts 2.32 s, so merging leaves it unchanged, and 17,280 / 16,000 gives the 1.08 s
// start.
TEST_F(FindSpeechPieces, ResetsTheCachedDetectorOncePerCall) {
    ScriptedSpeechDetector& detector = install(speech_in_windows(40, 99));
    std::vector<float> samples(TEN_SECONDS, 0.0f);
    auto pieces = find_speech_pieces(samples, 20.0, "vad.onnx", detectors_);
    ASSERT_TRUE(pieces.ok());
    EXPECT_EQ(*pieces, (std::vector<SpeechPiece>{{17280, 54400, 1.08}}));
    EXPECT_EQ(detector.resets, 1u);
    EXPECT_EQ(detector.windows.size(), 313u);
}

// The first stage does find a piece here, but it is just short of a second and has no neighbour,
// so merging drops it.
TEST_F(FindSpeechPieces, BufferUnderOneSecondYieldsNothing) {
    install(constant_probability(1.0f));
    std::vector<float> samples(15999, 0.0f);
    auto pieces = find_speech_pieces(samples, 20.0, "vad.onnx", detectors_);
    ASSERT_TRUE(pieces.ok());
    EXPECT_TRUE(pieces->empty());
}

}  // namespace
}  // namespace quorvel::stt

/*
 * Checks the microphone figures on short lists with known results, on a track file against the
 * same samples in memory, and in the text of the statistics line.
 */
#include "lib/session/microphone_statistics.h"

#include <gtest/gtest.h>

#include <vector>

#include "lib/audio/track_test_support.h"
#include "quorvel/common/testing/scratch_directory.h"

namespace quorvel::host {
namespace {

using common::testing_support::ScratchDirectoryTest;

TEST(MicrophoneStatistics, PeakNonzeroAndRmsFollowTheSamples) {
    struct Case {
        const char* name;
        std::vector<int16_t> samples;
        MicrophoneStatistics expected;
    };
    // The defaulted == compares rms exactly, so the row for 3 and -4 spells out the double nearest
    // to the root of 12.5.
    const std::vector<Case> cases = {
        {"empty", {}, {0, 0, 0.0}},
        {"all zero", std::vector<int16_t>(480'000, 0), {0, 0, 0.0}},
        {"3 and -4", {3, -4}, {4, 2, 3.5355339059327378}},
        {"the most negative sample saturates", {-32768}, {32767, 1, 32768.0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(measure_microphone_samples(c.samples), c.expected) << c.name;
    }
}

class MicrophoneTrackStatistics : public ScratchDirectoryTest {};

TEST_F(MicrophoneTrackStatistics, StreamedTrackMatchesTheWholeListAndUnreadableGivesZeros) {
    // Longer than one read window, so the accumulation crosses windows.
    std::vector<int16_t> samples(200'001);
    // 7919 is odd, so 65536 steps in a row give each remainder once, and the list holds each
    // 16-bit value at least three times, -32768 included. Remainders above 32767 turn negative, as
    // 39595 becomes -25941.
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<int16_t>((i * 7919) % 65536);
    testing_support::write_track(path("mic.wav"), 48000, samples);
    // Exact equality can hold for rms because both ways add the squares one by one in the same
    // order.
    EXPECT_EQ(measure_microphone_track(path("mic.wav")), measure_microphone_samples(samples));
    EXPECT_EQ(measure_microphone_track(path("missing.wav")), MicrophoneStatistics{});
}

TEST(MicrophoneStatsLine, ShowsTheDeviceQuotedTheRateRoundedAndRmsWithTwoDigits) {
    MicrophoneCapture microphone;
    microphone.deviceName = "Mic";
    microphone.sampleRate = 48000.4;
    microphone.channels = 2;
    microphone.sampleFormat = "F32";
    EXPECT_EQ(format_microphone_stats_line(microphone, 10, 4800, {1200, 4000, 123.456}),
              "microphone stats device=\"Mic\" sampleRate=48000 channels=2 sampleFormat=F32 "
              "buffers=10 samples=4800 peak=1200 rms=123.46 nonzero=4000");
    // The spaces on both sides make the match cover the whole field, so a longer number cannot
    // pass.
    EXPECT_NE(format_microphone_stats_line(microphone, 0, 0, {}).find(" rms=0.00 "),
              std::string::npos);
}

}  // namespace
}  // namespace quorvel::host

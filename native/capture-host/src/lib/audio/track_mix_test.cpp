/*
 * Mixes pairs of short generated tracks and checks the 48 kHz output sample by sample. Most tests
 * go through the fixture's mix(), which writes both inputs, runs the mixer, checks the output's
 * header and returns the samples. Expected values apply the gains in the same order and in the
 * same float precision as the mixer, because the final conversion truncates and a tiny rounding
 * difference can change a sample by one.
 */
#include "lib/audio/track_mix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "lib/audio/track_test_support.h"
#include "quorvel/common/testing/scratch_directory.h"

namespace quorvel::host {
namespace {

using common::testing_support::ScratchDirectoryTest;
using testing_support::file_bytes;
using testing_support::samples_after_header;
using testing_support::u32_at;
using testing_support::write_track;

class TrackMix : public ScratchDirectoryTest {
protected:
    // Uses EXPECT rather than ASSERT because GoogleTest's fatal assertions return without a value
    // and so cannot stand in a function that returns one. After a failed mix the helper therefore
    // carries on to read the output. File names are reused, so each call overwrites the tracks of
    // the one before.
    std::vector<int16_t> mix(uint32_t system_rate, const std::vector<int16_t>& system,
                             uint32_t microphone_rate, const std::vector<int16_t>& microphone) {
        write_track(path("system-track.wav"), system_rate, system);
        write_track(path("microphone-track.wav"), microphone_rate, microphone);
        const auto status = mix_tracks_to_capture_wav(
            path("system-track.wav"), path("microphone-track.wav"), path("capture-temp.wav"));
        EXPECT_TRUE(status.ok()) << (status.ok() ? "" : status.error().chain_text());
        const auto bytes = file_bytes(path("capture-temp.wav"));
        EXPECT_EQ(u32_at(bytes, 24), 48000u);
        EXPECT_EQ(u32_at(bytes, 40), bytes.size() - 44);
        return samples_after_header(bytes);
    }
};

TEST_F(TrackMix, GainsClampingAndTruncation) {
    struct Case {
        std::vector<int16_t> system, microphone, expected;
    };
    // A lone system sample of 1000 gives 1000 x 1.4 x 1.15 = 1610. Clamping comes after the master
    // gain: 20000 x 2.4 x 1.15 = 55200 is cut to 32767, and two samples of -20000 sum to -76000
    // before that gain and end at -32768. Two empty tracks give a header with no samples.
    const Case cases[] = {
        {{1000}, {}, {1610}},   {{}, {10000}, {27600}},
        {{100}, {-50}, {22}},  // 20 x 1.15f lies just below 23
        {{}, {20000}, {32767}}, {{-20000}, {-20000}, {-32768}},
        {{}, {}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mix(48000, c.system, 48000, c.microphone), c.expected);
    }
}

TEST_F(TrackMix, SystemAt24kInterpolatesAgainstMicrophoneAt48k) {
    const std::vector<int16_t> system = {1000, 2000, -3000, 500};
    const auto out = mix(24000, system, 48000, std::vector<int16_t>(8, 0));
    // The microphone is silent, so just the system and master gains remain. Even outputs fall on
    // input samples and odd ones halfway between two, such as -500 between 2000 and -3000. The
    // last output, at p = 3.5, has no next sample and repeats 500.
    auto scaled = [](float v) { return static_cast<int16_t>(v * 1.4f * 1.15f); };
    const std::vector<int16_t> expected = {scaled(1000),  scaled(1500),  scaled(2000), scaled(-500),
                                           scaled(-3000), scaled(-1250), scaled(500),  scaled(500)};
    EXPECT_EQ(out, expected);
}

TEST_F(TrackMix, ShorterTrackEndsInSilence) {
    const std::vector<int16_t> system(48000, 1000);
    const std::vector<int16_t> microphone(3 * 48000, 100);
    const auto out = mix(48000, system, 48000, microphone);
    ASSERT_EQ(out.size(), microphone.size());
    const auto both = static_cast<int16_t>((1000 * 1.4f + 100 * 2.4f) * 1.15f);
    const auto microphone_only = static_cast<int16_t>(100 * 2.4f * 1.15f);
    // Index 47999 is the last one the 1 s system track reaches: (1400 + 240) x 1.15 = 1886. From
    // 48000 on, the microphone alone gives 240 x 1.15 = 276.
    EXPECT_EQ(out[47999], both);
    EXPECT_EQ(out[48000], microphone_only);
    EXPECT_EQ(out.back(), microphone_only);
}

// The mix streams its tracks through windows (and copies 48 kHz tracks
// without interpolating); across many windows it must give the
// sample-by-sample result of the whole-track formula.
TEST_F(TrackMix, StreamingMatchesTheWholeTrackFormula) {
    // The fixed seed keeps the noise the same from run to run. Neither length is a multiple of the
    // mixer's 65536-sample output block, so the last block is a partial one.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> value(-32768, 32767);
    std::vector<int16_t> system(300001), microphone(100003);
    for (auto& s : system) s = static_cast<int16_t>(value(random));
    for (auto& s : microphone) s = static_cast<int16_t>(value(random));

    // Interpolates from the whole track in memory. Past the end it clears `present`, and the
    // caller then adds nothing for that track.
    auto at = [](const std::vector<int16_t>& track, double rate, uint64_t i, bool& present) {
        const double p = rate * static_cast<double>(i) / 48000.0;
        const auto k = static_cast<uint64_t>(std::floor(p));
        present = k < track.size();
        if (!present) return 0.0f;
        float a = track[k];
        if (k + 1 < track.size()) a = a + (track[k + 1] - a) * static_cast<float>(p - k);
        return a;
    };
    // The pairs cover both tracks interpolated, both copied, and one of each in the same mix.
    const std::pair<uint32_t, uint32_t> rates[] = {{44100, 16000}, {48000, 48000}, {48000, 22050}};
    for (const auto& [system_rate, microphone_rate] : rates) {
        SCOPED_TRACE(system_rate);
        SCOPED_TRACE(microphone_rate);
        const auto out = mix(system_rate, system, microphone_rate, microphone);
        // Each track's length is rounded to 48 kHz samples before the longer is taken: 300001
        // samples at 44.1 kHz become 326532.
        const auto n = static_cast<size_t>(
            std::max(std::round(system.size() / double(system_rate) * 48000),
                     std::round(microphone.size() / double(microphone_rate) * 48000)));
        ASSERT_EQ(out.size(), n);
        for (size_t i = 0; i < n; ++i) {
            bool present = false;
            float v = 0.0f;
            // The system term goes in before the microphone term, as in the mixer, since the order
            // of float operations can affect the rounding.
            const float a = at(system, system_rate, i, present);
            if (present) v = a * 1.4f;
            const float b = at(microphone, microphone_rate, i, present);
            if (present) v = v + b * 2.4f;
            v = std::clamp(v * 1.15f, -32768.0f, 32767.0f);
            ASSERT_EQ(out[i], static_cast<int16_t>(v)) << "at " << i;
        }
    }
}

// The system track is never written. Both inputs are opened before the output is created, so the
// failure leaves no file behind.
TEST_F(TrackMix, UnreadableTrackFailsBeforeTheOutputExists) {
    write_track(path("microphone-track.wav"), 48000, {1});
    const auto status = mix_tracks_to_capture_wav(
        path("system-track.wav"), path("microphone-track.wav"), path("capture-temp.wav"));
    EXPECT_FALSE(status.ok());
    EXPECT_FALSE(testing_support::fs::exists(path("capture-temp.wav")));
}

}  // namespace
}  // namespace quorvel::host

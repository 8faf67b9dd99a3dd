/*
 * Checks that cancel_echo, which reads its inputs in blocks, writes the same bytes as a
 * computation that holds both recordings in memory. remove_echo_whole is that yardstick and chains
 * the steps from decoding to encoding over complete vectors. The test builds a reference and a
 * microphone signal with a delayed, quieter echo of it, saves both with write_wav, computes the
 * expected bytes once per delay and compares them with the output at four block sizes.
 */
#include "echo/cancel_echo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "echo/echo_delay.h"
#include "echo/echo_model.h"
#include "echo/echo_output.h"
#include "echo/echo_ranges.h"
#include "echo/echo_suppressor.h"
#include "echo/echo_test_support.h"
#include "echo/echo_wav_input.h"
#include "main/audio/wav_reader.h"
#include "quorvel/common/pcm16.h"
#include "quorvel/common/testing/scratch_directory.h"
#include "quorvel/common/wav_header.h"

namespace quorvel::stt {
namespace {

using common::testing_support::ScratchDirectory;
using testing_support::noise;
using testing_support::read_bytes;

// A PCM16 WAV file of `channels` interleaved channels at `rate`.
void write_wav(const std::string& path, const std::vector<std::vector<float>>& channels,
               uint32_t rate) {
    // The first channel sets the frame count, so there must be at least one channel and the others
    // must be no shorter.
    const size_t frames = channels.front().size();
    std::vector<uint8_t> bytes(frames * channels.size() * 2);
    uint8_t* at = bytes.data();
    for (size_t i = 0; i < frames; ++i) {
        for (const auto& channel : channels) {
            // A sample of 1.0 becomes 32767 and -1.0 becomes -32767; louder ones are clamped
            // before the cast, which would otherwise wrap them to the opposite sign.
            const long v = std::clamp(std::lround(channel[i] * 32767.0f), -32768L, 32767L);
            common::store_le_u16(at, static_cast<uint16_t>(static_cast<int16_t>(v)));
            at += 2;
        }
    }
    const auto header =
        common::make_pcm16_wav_header(rate, static_cast<uint16_t>(channels.size()), bytes.size());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(header.data()), header.size());
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// The echo removal of the whole recording held in memory, step by step:
// decode, resample, delay, aligned reference, ranges, models per range,
// blend, encode.
std::vector<uint8_t> remove_echo_whole(const std::string& mic_path, const std::string& ref_path) {
    auto load = [](const std::string& path) {
        const auto decoded = read_pcm16_wav(read_bytes(path));
        EXPECT_TRUE(decoded.ok());
        return resample_for_echo(decoded->samples, decoded->sampleRate);
    };
    std::vector<float> mic = load(mic_path);
    const std::vector<float> ref = load(ref_path);
    const DelayEstimate delay = estimate_echo_delay(mic, ref);
    EXPECT_TRUE(delay.applied);
    // A lag of 10 ms is 160 samples at 16 kHz, so the shift is 160 - 480 = -320 and element t
    // takes ref[t + 320]; for 0.55 s it is 8800 - 480 = 8320 and the front is filled with zeros.
    const std::vector<float> aligned =
        delay_reference_signal(ref, delay.medianLag - ECHO_REFERENCE_LEAD_SAMPLES, mic.size());
    const std::vector<EchoRange> ranges = find_active_echo_ranges(
        reference_activity_flags(aligned, ECHO_ACTIVITY_CHUNK_SAMPLES), mic.size());
    EXPECT_GE(ranges.size(), 2u);
    auto mask_model = load_echo_model(embedded_echo_mask_model());
    auto time_model = load_echo_model(embedded_echo_time_model());
    std::vector<float> output = mic;
    // The models read from mic and the blend goes into a copy, so one range's result never becomes
    // the input of another and samples outside the ranges keep their microphone values.
    for (const EchoRange& range : ranges) {
        const size_t length = range.end - range.start;
        const auto cleaned = run_echo_models_on_range(
            std::span<const float>(mic).subspan(range.start, length),
            std::span<const float>(aligned).subspan(range.start, length), *mask_model, *time_model);
        EXPECT_TRUE(cleaned.ok());
        blend_processed_range(output, range.start, *cleaned);
    }
    return *encode_echo_wav(output);
}

TEST(CancelEcho, BlocksOfAnySizeGiveTheOutputOfTheWholeRecording) {
    ScratchDirectory dir("cancel_echo_blocks");
    const std::string mic = (dir.path() / "mic.wav").string();
    const std::string ref = (dir.path() / "ref.wav").string();
    const std::string out = (dir.path() / "out.wav").string();

    // The reference (44.1 kHz) plays two bursts with silence between them
    // and after; the microphone (48 kHz stereo, longer than the reference)
    // hears them `lag` seconds later over a quiet talker.
    std::mt19937 rng(11);
    const struct { double lag; } cases[] = {{0.010}, {0.55}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lag);
        const uint32_t ref_rate = 44100;
        std::vector<float> played = noise(6 * ref_rate, 0.05f, rng);
        // The bursts run from 0 to 1.5 s and from 4.5 to 5.5 s; the 3 s gap keeps ranges widened
        // by a second on each side apart.
        std::fill(played.begin() + 3 * ref_rate / 2, played.begin() + 9 * ref_rate / 2, 0.0f);
        std::fill(played.begin() + 11 * ref_rate / 2, played.end(), 0.0f);
        write_wav(ref, {played}, ref_rate);

        const size_t mic_frames = 7 * 48000;
        std::vector<float> left = noise(mic_frames, 0.002f, rng);
        std::vector<float> right = noise(mic_frames, 0.002f, rng);
        for (size_t i = 0; i < mic_frames; ++i) {
            const double t = static_cast<double>(i) / 48000.0 - c.lag;
            // Floor keeps times just before the reference starts negative, where a plain cast
            // would turn -0.5 into 0 and play the first sample too early.
            const auto k = static_cast<int64_t>(std::floor(t * ref_rate));
            if (k >= 0 && k < static_cast<int64_t>(played.size())) {
                left[i] += 0.5f * played[static_cast<size_t>(k)];
                right[i] += 0.4f * played[static_cast<size_t>(k)];
            }
        }
        write_wav(mic, {left, right}, 48000);

        const std::vector<uint8_t> whole = remove_echo_whole(mic, ref);
        // Seven seconds are 112000 samples at 16 kHz: 7 and 1000 divide that, 1601 and 65536 leave
        // a shorter last block.
        for (const size_t block : {size_t{7}, size_t{1000}, size_t{1601}, size_t{65536}}) {
            const auto report = cancel_echo(mic, ref, out, block);
            ASSERT_TRUE(report.ok()) << report.error().chain_text();
            // The output path is reused, and a run that found no delay would leave the previous,
            // matching file in place; this check catches that.
            EXPECT_TRUE(report->applied);
            EXPECT_GT(report->processedSeconds, 0.0);
            EXPECT_EQ(read_bytes(out), whole) << "blocks of " << block;
        }
    }
}

}  // namespace
}  // namespace quorvel::stt

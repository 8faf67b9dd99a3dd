/*
 * Checks the reader that works from an open file against read_pcm16_wav, which decodes the same
 * bytes held in memory. Each case is written to a scratch directory, opened with WavFile::open
 * under a byte limit and walked by read_pcm16_wav_layout, whose layout every later read needs. The
 * samples are then read either whole at 16 kHz or in pieces through read_frames. Floats are
 * compared exactly, so both paths must do the same arithmetic. The last test covers the byte limit
 * and a file that loses its tail between the walk and the read.
 */
#include "main/audio/wav_file_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "main/audio/resampler.h"
#include "main/audio/wav_reader.h"
#include "main/audio/wav_test_support.h"
#include "quorvel/common/file_io.h"
#include "quorvel/common/pcm16.h"
#include "quorvel/common/testing/scratch_directory.h"
#include "quorvel/common/wav_header.h"

namespace quorvel::stt {
namespace {

namespace fs = std::filesystem;

// A PCM16 file of noise: `frames` frames of `channels` at `rate`.
std::vector<uint8_t> noise_wav(uint32_t frames, uint16_t channels, uint32_t rate) {
    const auto header =
        common::make_pcm16_wav_header(rate, channels, uint64_t{frames} * channels * 2);
    std::vector<uint8_t> bytes(header.begin(), header.end());
    // Seeded by the frame count, so a case gets the same noise on each run and a failure can be
    // repeated.
    std::mt19937 random(frames);
    std::uniform_int_distribution<int> sample(-32768, 32767);
    std::vector<int16_t> samples(size_t{frames} * channels);
    for (int16_t& s : samples) s = static_cast<int16_t>(sample(random));
    common::append_pcm16_le(bytes, samples);
    return bytes;
}

// Returns void because a fatal ASSERT needs it; a failed write ends only this helper, and the
// calling test runs on.
void write_file(const fs::path& path, const std::vector<uint8_t>& bytes) {
    ASSERT_TRUE(common::replace_file_atomically(path, path.string() + ".writing", bytes).ok());
}

using testing_support::Bytes;
using testing_support::chunk;
using testing_support::put_u16;
using testing_support::put_u32;
using testing_support::riff;

// The walk takes only the tag, channels, rate and bits from this body. That is why 40000 channels
// work: the block size of 80000 bytes wraps to 14464 in its 16-bit field, and nothing reads it.
Bytes fmt(uint16_t channels, uint32_t rate) {
    Bytes body;
    put_u16(body, 1);
    put_u16(body, channels);
    put_u32(body, rate);
    put_u32(body, rate * channels * 2);
    put_u16(body, static_cast<uint16_t>(channels * 2));
    put_u16(body, 16);
    return chunk("fmt ", body);
}

// Gives bare sample bytes, so that callers can wrap them in a chunk with a size of their own. The
// step 7919 is odd, so the values run through all 65536 before one repeats, and a frame read from
// the wrong place shows up as a mismatch.
Bytes pcm(size_t values, int seed) {
    Bytes body;
    for (size_t i = 0; i < values; ++i) {
        put_u16(body,
                static_cast<uint16_t>(static_cast<int16_t>((i * 7919 + seed * 104729) % 65536)));
    }
    return body;
}

TEST(WavFileReader, ReadsInBlocksWhatTheWholeFileDecodesAndResamplesTo) {
    common::testing_support::ScratchDirectory dir("wav_file_reader");
    // Several blocks of samples, and the last one partial.
    const struct {
        uint32_t frames;
        uint16_t channels;
        uint32_t rate;
    } cases[] = {{300'001, 2, 44100}, {600'000, 1, 48000}, {524'289, 1, 16000}, {10, 3, 8000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.frames) + " frames of " + std::to_string(c.channels) +
                     " at " + std::to_string(c.rate));
        const std::vector<uint8_t> bytes = noise_wav(c.frames, c.channels, c.rate);
        const fs::path path = dir.path() / "noise.wav";
        write_file(path, bytes);
        const auto whole = read_pcm16_wav(bytes);
        ASSERT_TRUE(whole.ok());

        // The limit is inclusive: a file of exactly this many bytes opens.
        auto file = WavFile::open(path.string(), bytes.size());
        ASSERT_TRUE(file.ok()) << file.error().chain_text();
        const auto layout = read_pcm16_wav_layout(*file);
        ASSERT_TRUE(layout.ok()) << layout.error().chain_text();
        EXPECT_EQ(layout->frameCount, c.frames);
        const auto read = read_pcm16_wav_at_16k(*file, *layout);
        ASSERT_TRUE(read.ok()) << read.error().chain_text();
        // The expected side resamples all samples in one call, so the seams between blocks must
        // leave no trace in the result.
        EXPECT_EQ(*read, resample_to_16k(whole->samples, c.rate));
    }
}

TEST(WavFileReader, ReadsFramesInAnyPiecesAsTheWholeFileDecodesThem) {
    common::testing_support::ScratchDirectory dir("wav_file_reader");
    const Bytes list = chunk("LIST", Bytes(13, 'x'));  // odd body, padded
    // The stereo case has 2 * 5003 + 1 = 10007 values, which is 5003 frames and half of another;
    // the half is dropped. The data size of 0 makes the samples run to the end of the file. At
    // 40000 channels a frame takes 80000 bytes, so the 30 frames come to 2.4 MB.
    const struct {
        const char* name;
        Bytes file;
    } cases[] = {
        {"mono", riff({fmt(1, 48000), chunk("data", pcm(70001, 1))})},
        {"stereo with a partial last frame and a chunk after the data",
         riff({fmt(2, 44100), list, chunk("data", pcm(2 * 5003 + 1, 2)), list})},
        {"the last of two data chunks",
         riff({fmt(3, 8000), chunk("data", pcm(30, 3)), chunk("data", pcm(3 * 40000, 4))})},
        {"data running to the end of the file",
         riff({fmt(1, 16000), chunk("data", pcm(90000, 5), 0)})},
        {"frames so wide that one piece takes several blocks",
         riff({fmt(40000, 16000), chunk("data", pcm(40000 * 30, 6))})},
        {"no data chunk", riff({fmt(1, 22050), list})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir.path() / "in.wav";
        write_file(path, c.file);
        const auto whole = read_pcm16_wav(c.file);
        ASSERT_TRUE(whole.ok()) << whole.error().chain_text();

        auto file = WavFile::open(path.string(), c.file.size());
        ASSERT_TRUE(file.ok()) << file.error().chain_text();
        const auto layout = read_pcm16_wav_layout(*file);
        ASSERT_TRUE(layout.ok()) << layout.error().chain_text();
        // Fatal, because the loops below take their range from the decoded samples and read_frames
        // must stay within the layout's frames.
        ASSERT_EQ(layout->frameCount, whole->samples.size());
        // One frame at a time, then a length that divides none of the frame counts and so leaves a
        // short last piece, then more than any case holds, which is a single read. Without a data
        // chunk there are no frames and the inner loop never runs.
        for (const size_t piece : {size_t{1}, size_t{977}, size_t{1} << 20}) {
            std::vector<float> all(whole->samples.size());
            for (size_t at = 0; at < all.size(); at += piece) {
                // The last piece is cut to what is left: of 70001 frames, the one at 69367 takes
                // 634 instead of 977.
                const std::span<float> part =
                    std::span<float>(all).subspan(at, std::min(piece, all.size() - at));
                ASSERT_TRUE(file->read_frames(*layout, at, part).ok());
            }
            EXPECT_EQ(all, whole->samples) << "in pieces of " << piece;
        }
    }
}

TEST(WavFileReader, RefusesALargerFileAndOneThatShrankAfterItsHeader) {
    common::testing_support::ScratchDirectory dir("wav_file_reader");
    const fs::path path = dir.path() / "noise.wav";
    const std::vector<uint8_t> bytes = noise_wav(100'000, 1, 16000);
    write_file(path, bytes);

    // 44 header bytes and 100'000 samples of 2 bytes make 200044, one more than this limit.
    const auto larger = WavFile::open(path.string(), bytes.size() - 1);
    ASSERT_FALSE(larger.ok());
    EXPECT_EQ(larger.error().chain_text(), "file too large: 200044 bytes (max 200043)");

    auto file = WavFile::open(path.string(), bytes.size());
    ASSERT_TRUE(file.ok());
    const auto layout = read_pcm16_wav_layout(*file);
    ASSERT_TRUE(layout.ok());
    EXPECT_FALSE(file->read_failed());
    // The header survives the cut, but only 99'956 data bytes remain, or 49'978 frames, while the
    // layout still promises 100'000. The read has to report that instead of returning fewer
    // samples.
    ASSERT_EQ(::truncate(path.c_str(), 100'000), 0);
    const auto read = read_pcm16_wav_at_16k(*file, *layout);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().chain_text(), "unexpected end of file");
}

}  // namespace
}  // namespace quorvel::stt

#include "main/audio/wav_file_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "main/audio/resampler.h"
#include "main/audio/wav_reader.h"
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
    std::mt19937 random(frames);
    std::uniform_int_distribution<int> sample(-32768, 32767);
    std::vector<int16_t> samples(size_t{frames} * channels);
    for (int16_t& s : samples) s = static_cast<int16_t>(sample(random));
    common::append_pcm16_le(bytes, samples);
    return bytes;
}

void write_file(const fs::path& path, const std::vector<uint8_t>& bytes) {
    ASSERT_TRUE(common::replace_file_atomically(path, path.string() + ".writing", bytes).ok());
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

        auto file = WavFile::open(path.string(), bytes.size());
        ASSERT_TRUE(file.ok()) << file.error().chain_text();
        const auto layout = read_pcm16_wav_layout(*file);
        ASSERT_TRUE(layout.ok()) << layout.error().chain_text();
        EXPECT_EQ(layout->frameCount, c.frames);
        const auto read = read_pcm16_wav_at_16k(*file, *layout);
        ASSERT_TRUE(read.ok()) << read.error().chain_text();
        EXPECT_EQ(*read, resample_to_16k(whole->samples, c.rate));
    }
}

TEST(WavFileReader, RefusesALargerFileAndOneThatShrankAfterItsHeader) {
    common::testing_support::ScratchDirectory dir("wav_file_reader");
    const fs::path path = dir.path() / "noise.wav";
    const std::vector<uint8_t> bytes = noise_wav(100'000, 1, 16000);
    write_file(path, bytes);

    const auto larger = WavFile::open(path.string(), bytes.size() - 1);
    ASSERT_FALSE(larger.ok());
    EXPECT_EQ(larger.error().chain_text(), "file too large: 200044 bytes (max 200043)");

    auto file = WavFile::open(path.string(), bytes.size());
    ASSERT_TRUE(file.ok());
    const auto layout = read_pcm16_wav_layout(*file);
    ASSERT_TRUE(layout.ok());
    EXPECT_FALSE(file->read_failed());
    ASSERT_EQ(::truncate(path.c_str(), 100'000), 0);
    const auto read = read_pcm16_wav_at_16k(*file, *layout);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().chain_text(), "unexpected end of file");
}

}  // namespace
}  // namespace quorvel::stt

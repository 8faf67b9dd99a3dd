/*
 * Feeds hand-built WAV bytes to read_pcm16_wav and checks the samples, the rate or the exact
 * refusal message. The helpers assemble files chunk by chunk, so a test can state a false size,
 * reorder chunks or cut the end off. Accepted files come first, then the special data sizes, whose
 * meaning depends on the RIFF size, and last a table of refusals run as one parameterized test.
 */
#include "main/audio/wav_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "main/audio/wav_test_support.h"

namespace quorvel::stt {
namespace {

using testing_support::Bytes;
using testing_support::chunk;
using testing_support::put_u16;
using testing_support::put_u32;
using testing_support::riff;

// body_size cuts or extends the 16 bytes written here: 14 drops the bits field and makes the chunk
// too short, while 18 and 40 append zeros that the walk passes over.
Bytes fmt(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, size_t body_size = 16) {
    Bytes body;
    put_u16(body, tag);
    put_u16(body, channels);
    put_u32(body, rate);
    put_u32(body, rate * channels * bits / 8);
    put_u16(body, static_cast<uint16_t>(channels * bits / 8));
    put_u16(body, bits);
    body.resize(body_size, 0);
    return chunk("fmt ", body);
}

// Wraps the samples in a complete data chunk whose stated size is true; tests that need another
// size call chunk() themselves.
Bytes pcm(const std::vector<int16_t>& samples) {
    Bytes body;
    for (int16_t s : samples) put_u16(body, static_cast<uint16_t>(s));
    return chunk("data", body);
}

TEST(WavReader, DecodesMonoSamplesAndRate) {
    const auto result =
        read_pcm16_wav(riff({fmt(1, 1, 22050, 16), pcm({0, 32767, -32767, -32768})}));
    ASSERT_TRUE(result.ok()) << result.error().chain_text();
    EXPECT_EQ(result->sampleRate, 22050u);
    ASSERT_EQ(result->samples.size(), 4u);
    EXPECT_EQ(result->samples[0], 0.0f);
    EXPECT_EQ(result->samples[1], 1.0f);
    EXPECT_EQ(result->samples[2], -1.0f);
    // Dividing by 32767 maps the positive peak to exactly 1, which leaves -32768 slightly below
    // -1. The decoder does not clamp it.
    EXPECT_EQ(result->samples[3], -32768.0f / 32767.0f);
    EXPECT_LT(result->samples[3], -1.0f);
}

// The two whole frames average to (1 - 1) / 2 = 0 and (1 + 1) / 2 = 1.
TEST(WavReader, AveragesChannelsAndDropsPartialFrame) {
    Bytes data = pcm({32767, -32767, 32767, 32767});
    // One stray byte: a 9-byte body holds two whole stereo frames.
    data[4] = 9;
    // Byte 4 of a chunk is the low byte of its size, so the 8 set by pcm() has just become 9. The
    // frame count is 9 / 4 = 2, and the ninth byte is ignored.
    data.push_back(0x7f);
    data.push_back(0);  // pad
    const auto result = read_pcm16_wav(riff({fmt(1, 2, 48000, 16), data}));
    ASSERT_TRUE(result.ok()) << result.error().chain_text();
    EXPECT_EQ(result->samples, (std::vector<float>{0.0f, 1.0f}));
}

// The body of 3 bytes is followed by one pad byte. If the walk did not step over it, the next tag
// would be read one byte early and the format never found.
TEST(WavReader, SkipsOddChunkWithItsPadByte) {
    const auto result =
        read_pcm16_wav(riff({chunk("LIST", {'a', 'b', 'c'}), fmt(1, 1, 16000, 16), pcm({32767})}));
    ASSERT_TRUE(result.ok()) << result.error().chain_text();
    EXPECT_EQ(result->samples, (std::vector<float>{1.0f}));
}

// Data may stand before its format, because frames are counted only after the walk, with the last
// chunk of each kind. The first three samples and the 8000 Hz rate must leave no trace.
TEST(WavReader, LastFmtAndDataChunksWin) {
    const auto result = read_pcm16_wav(
        riff({pcm({0, 0, 0}), fmt(1, 1, 8000, 16), pcm({32767}), fmt(1, 1, 16000, 16, 18)}));
    ASSERT_TRUE(result.ok()) << result.error().chain_text();
    EXPECT_EQ(result->sampleRate, 16000u);
    EXPECT_EQ(result->samples, (std::vector<float>{1.0f}));
}

TEST(WavReader, AcceptsLowRatesUpToTheResampledBound) {
    // At 1 Hz each frame stands for 16000 samples at 16 kHz, so this is 2,147,472,000 of them.
    // Only the length is checked against the bound; the decoded result keeps its 134217 samples at
    // the stored rate.
    const auto result = read_pcm16_wav(riff({fmt(1, 1, 1, 16), chunk("data", Bytes(2 * 134217))}));
    ASSERT_TRUE(result.ok()) << result.error().chain_text();
    EXPECT_EQ(result->sampleRate, 1u);
    EXPECT_EQ(result->samples.size(), 134217u);
}

// The bytes with their RIFF size set to what follows the size field, as a
// finished file has it.
Bytes finished(Bytes bytes) {
    // The field counts neither the "RIFF" tag nor itself, hence the 8. It is stored low byte
    // first.
    const auto size = static_cast<uint32_t>(bytes.size() - 8);
    for (int i = 0; i < 4; ++i) bytes[4 + i] = static_cast<uint8_t>(size >> (8 * i));
    return bytes;
}

TEST(WavReader, DataSizeOfAllOnesOrZeroInAnUnfinishedHeaderRunsToTheEnd) {
    // A track too long for the 32-bit field, and one whose header was never
    // finished (its RIFF size 0, or ending at the data chunk's header as the
    // track writer leaves it): the samples are the rest of the file.
    Bytes samples;
    for (int16_t s : {32767, 0, -32767}) put_u16(samples, static_cast<uint16_t>(s));
    Bytes unfinished = riff({fmt(1, 1, 16000, 16), chunk("data", samples, 0)});
    // 36 is 4 bytes of "WAVE", 24 of the fmt chunk and 8 of the data header, so the RIFF ends at
    // byte 44, just where the data body starts. The other three size bytes are already 0.
    unfinished[4] = 36;
    // The all-ones case has a finished RIFF size to show that this data size runs to the end
    // whatever the RIFF size says.
    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"all ones", finished(riff({fmt(1, 1, 16000, 16), chunk("data", samples, 0xFFFFFFFFu)}))},
        {"zero, RIFF size 0", riff({fmt(1, 1, 16000, 16), chunk("data", samples, 0)})},
        {"zero, RIFF size up to the data header", unfinished},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = read_pcm16_wav(c.bytes);
        ASSERT_TRUE(result.ok()) << result.error().chain_text();
        EXPECT_EQ(result->samples, (std::vector<float>{1.0f, 0.0f, -1.0f}));
    }
    // Any other size past the end is still refused.
    EXPECT_EQ(read_pcm16_wav(riff({fmt(1, 1, 16000, 16), chunk("data", samples, 0xFFFFFFFEu)}))
                  .error()
                  .chain_text(),
              "invalid WAV chunk size");
}

// finished() puts the RIFF end past the data header, and that alone tells an empty chunk from a
// header never completed.
TEST(WavReader, EmptyDataChunkInAFinishedFileIsEmpty) {
    Bytes samples;
    for (int16_t s : {32767, 0, -32767}) put_u16(samples, static_cast<uint16_t>(s));
    // The chunk after it is read by the usual rules: skipped, or the later
    // data chunk that wins.
    const auto skipped =
        read_pcm16_wav(finished(riff({fmt(1, 1, 16000, 16), pcm({}), chunk("LIST", samples)})));
    ASSERT_TRUE(skipped.ok()) << skipped.error().chain_text();
    EXPECT_TRUE(skipped->samples.empty());
    const auto later =
        read_pcm16_wav(finished(riff({fmt(1, 1, 16000, 16), pcm({}), pcm({32767})})));
    ASSERT_TRUE(later.ok()) << later.error().chain_text();
    EXPECT_EQ(later->samples, (std::vector<float>{1.0f}));
    // With a RIFF size that runs past the data chunk's header, samples
    // after an empty chunk are read as a chunk like any other.
    Bytes stray = samples;
    // Doubled because 6 bytes are fewer than a chunk header and would end the walk quietly. With
    // 12, bytes 4 to 7 are 01 80 FF 7F, a size of 0x7FFF8001 that reaches far past the end.
    stray.insert(stray.end(), samples.begin(), samples.end());
    EXPECT_EQ(
        read_pcm16_wav(finished(riff({fmt(1, 1, 16000, 16), pcm({}), stray}))).error().chain_text(),
        "invalid WAV chunk size");
}

// A missing data chunk is not an error: the unknown chunk is skipped and the rate is still
// reported.
TEST(WavReader, FormatWithoutDataGivesNoSamples) {
    const auto result = read_pcm16_wav(riff({fmt(1, 1, 44100, 16), chunk("fact", Bytes(12))}));
    ASSERT_TRUE(result.ok()) << result.error().chain_text();
    EXPECT_EQ(result->sampleRate, 44100u);
    EXPECT_TRUE(result->samples.empty());
}

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
struct RefusalCase {
    const char* name;
    Bytes bytes;
    const char* message;
};

class WavReaderRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(WavReaderRefusal, GivesMessage) {
    const auto result = read_pcm16_wav(GetParam().bytes);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().chain_text(), GetParam().message);
}

// Shortens the file but leaves the sizes in its headers as they were, as an interrupted copy
// would.
Bytes truncated(Bytes bytes, size_t size) {
    bytes.resize(size);
    return bytes;
}

constexpr const char* NOT_RIFF = "expected RIFF/WAVE data";
constexpr const char* BAD_SIZE = "invalid WAV chunk size";
constexpr const char* BAD_FMT = "invalid WAV fmt chunk";
constexpr const char* NOT_PCM16 = "only PCM16 WAV input is supported";

// Files under 44 bytes are refused before any chunk is read, so cases aimed at a later check carry
// enough samples to pass that one: NoFmtChunk needs 12 samples to reach exactly 44. TruncatedData
// keeps 2 of its 8 data bytes. The stereo case has twice the bytes of the mono one and gets the
// same message, since the bound counts frames.
INSTANTIATE_TEST_SUITE_P(
    Cases, WavReaderRefusal,
    ::testing::Values(
        RefusalCase{"Only43Bytes", truncated(riff({fmt(1, 1, 16000, 16), pcm({0})}), 43), NOT_RIFF},
        RefusalCase{"BigEndianRiff", riff({fmt(1, 1, 16000, 16), pcm({0, 0})}, "RIFX"), NOT_RIFF},
        RefusalCase{"NotWave",
                    [] {
                        Bytes b = riff({fmt(1, 1, 16000, 16), pcm({0, 0})});
                        // Byte 8 is the first letter of "WAVE"; the RIFF tag before it stays
                        // valid.
                        b[8] = 'A';
                        return b;
                    }(),
                    NOT_RIFF},
        RefusalCase{"IgnoredChunkPastEnd",
                    riff({fmt(1, 1, 16000, 16), pcm({0, 0}), chunk("LIST", Bytes(4), 100)}),
                    BAD_SIZE},
        RefusalCase{"TruncatedData", truncated(riff({fmt(1, 1, 16000, 16), pcm({0, 0, 0, 0})}), 46),
                    BAD_SIZE},
        RefusalCase{"ShortFmt", riff({fmt(1, 1, 16000, 16, 14), pcm({0, 0, 0, 0})}), BAD_FMT},
        // The first offending chunk decides; the format is judged only after the walk.
        RefusalCase{"ShortFmtBeforeBadChunk",
                    riff({fmt(1, 1, 16000, 16, 14), chunk("LIST", Bytes(4), 100)}), BAD_FMT},
        RefusalCase{"FloatFormatBeforeBadChunk",
                    riff({fmt(3, 1, 16000, 32), chunk("LIST", Bytes(4), 100)}), BAD_SIZE},
        RefusalCase{"EightBit", riff({fmt(1, 1, 16000, 8), pcm({0, 0})}), NOT_PCM16},
        RefusalCase{"TwentyFourBit", riff({fmt(1, 1, 16000, 24), pcm({0, 0, 0})}), NOT_PCM16},
        RefusalCase{"IeeeFloat", riff({fmt(3, 1, 16000, 16), pcm({0, 0})}), NOT_PCM16},
        RefusalCase{"Extensible", riff({fmt(0xFFFE, 1, 16000, 16, 40), pcm({0, 0})}), NOT_PCM16},
        RefusalCase{"NoChannels", riff({fmt(1, 0, 16000, 16), pcm({0, 0})}), NOT_PCM16},
        RefusalCase{"RateZero", riff({fmt(1, 1, 0, 16), pcm({0, 0})}), NOT_PCM16},
        RefusalCase{"NoFmtChunk", riff({pcm({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})}), NOT_PCM16},
        // 268 kB stored at 1 Hz would be 8 GiB of samples at 16 kHz; one
        // frame fewer is the most it may hold.
        RefusalCase{"TooLongAt1Hz", riff({fmt(1, 1, 1, 16), chunk("data", Bytes(2 * 134218))}),
                    "WAV audio of 134218 frames at 1 Hz is too long to resample to 16 kHz"},
        RefusalCase{"TooLongAt1HzInStereo",
                    riff({fmt(1, 2, 1, 16), chunk("data", Bytes(4 * 134218))}),
                    "WAV audio of 134218 frames at 1 Hz is too long to resample to 16 kHz"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvel::stt

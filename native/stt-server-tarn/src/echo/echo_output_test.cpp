/*
 * Checks the WAV bytes, the conversion of samples, the temporary path rule and the replacement of
 * files on disk. The encoding tests build a whole file in memory and look at its header or at the
 * samples behind it. The file tests work in a scratch directory and afterwards look at the output
 * path, and at the temporary path where one could be left behind.
 */
#include "echo/echo_output.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <vector>

#include "main/audio/wav_reader.h"
#include "quorvel/common/testing/scratch_directory.h"

namespace quorvel::stt {
namespace {

// Expects at least the 44 header bytes, since the unsigned subtraction would wrap on less. The
// plain copy reads the samples in the machine's byte order, so it matches the file on
// little-endian machines.
std::vector<int16_t> pcm_of(const std::vector<uint8_t>& wav) {
    std::vector<int16_t> out((wav.size() - 44) / 2);
    std::memcpy(out.data(), wav.data() + 44, out.size() * 2);
    return out;
}

TEST(EchoOutput, HeaderIsSixteenKilohertzMonoPcm16) {
    const auto wav = encode_echo_wav(std::vector<float>(3, 0.0f));
    ASSERT_TRUE(wav.ok());
    // Three samples are 6 data bytes, so the RIFF size is 36 + 6 = 42. The bytes 80 3e are the
    // rate, 16000, and 00 7d are 32000 bytes per second.
    const std::vector<uint8_t> expected{'R', 'I', 'F',  'F',  42,  0,   0,    0,    'W', 'A', 'V',
                                        'E', 'f', 'm',  't',  ' ', 16,  0,    0,    0,   1,   0,
                                        1,   0,   0x80, 0x3e, 0,   0,   0x00, 0x7d, 0,   0,   2,
                                        0,   16,  0,    'd',  'a', 't', 'a',  6,    0,   0,   0};
    ASSERT_EQ(wav->size(), 50u);
    EXPECT_EQ(std::vector<uint8_t>(wav->begin(), wav->begin() + 44), expected);
}

TEST(EchoOutput, DecodedPcm16IsReEncodedExactlyExceptMinusFullScale) {
    // Truncation would turn a product just under a whole number into the next smaller value, so
    // these cover both ends, the neighbours of zero and values in between.
    const std::vector<int16_t> values{-32768, -32767, -12345, -1, 0, 1, 2, 12345, 32766, 32767};
    std::vector<float> decoded;
    for (int16_t v : values) decoded.push_back(static_cast<float>(v) / 32767.0f);
    const auto wav = encode_echo_wav(decoded);
    ASSERT_TRUE(wav.ok());
    std::vector<int16_t> expected = values;
    // -32768 / 32767 lies just below -1, so it is clamped to -1 and comes back as -32767.
    expected[0] = -32767;
    EXPECT_EQ(pcm_of(*wav), expected);
    // And the reader agrees on what was written.
    const auto back = read_pcm16_wav(*wav);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->sampleRate, 16000u);
    EXPECT_EQ(back->samples.size(), values.size());
}

TEST(EchoOutput, OutOfRangeAndNonFiniteSamplesAreClampedOrZeroed) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const auto wav = encode_echo_wav(std::vector<float>{1.5f, -7.0f, nan, inf, -inf, 0.49999f});
    ASSERT_TRUE(wav.ok());
    // Infinities are clamped like other samples out of range, and only NaN gives 0. The last
    // sample scales to about 16383.17 and loses its fraction.
    EXPECT_EQ(pcm_of(*wav), (std::vector<int16_t>{32767, -32767, 0, 32767, -32767, 16383}));
}

struct TempPathCase {
    const char* output;
    const char* temp;
};

class EchoTempPath : public testing::TestWithParam<TempPathCase> {};

TEST_P(EchoTempPath, ExtensionIsReplacedByWriting) {
    EXPECT_EQ(echo_temp_output_path(GetParam().output), GetParam().temp);
}

// Besides plain names, the cases cover a name with two dots, where only the last part is replaced,
// a name without a dot, one whose only dot leads it, and a dot that belongs to a directory.
INSTANTIATE_TEST_SUITE_P(
    Cases, EchoTempPath,
    testing::Values(TempPathCase{"echo-free.wav", "echo-free.writing"},
                    TempPathCase{"/m/x/echo-free.wav", "/m/x/echo-free.writing"},
                    TempPathCase{"/m/x/archive.tar.gz", "/m/x/archive.tar.writing"},
                    TempPathCase{"/m/x/output", "/m/x/output.writing"},
                    TempPathCase{"/m/x/.echo", "/m/x/.echo.writing"},
                    TempPathCase{"/m/x.d/output", "/m/x.d/output.writing"}));

class EchoOutputFiles : public common::testing_support::ScratchDirectoryTest {
protected:
    static std::string contents(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
};

TEST_F(EchoOutputFiles, WriteReplacesTheOutputAndLeavesNoTemporaryFile) {
    const auto output = dir_ / "echo-free.wav";
    // The unnamed stream is closed at the end of this statement, so the old content is in the file
    // before the replacement starts.
    std::ofstream(output) << "old";
    const std::vector<uint8_t> bytes{1, 2, 3};
    ASSERT_TRUE(write_echo_output(output.string(), bytes).ok());
    EXPECT_EQ(contents(output), std::string("\x01\x02\x03"));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "echo-free.writing"));
}

TEST_F(EchoOutputFiles, FailedRenameKeepsTheOldOutputAndTheTemporaryFile) {
    // A directory at the output path cannot be replaced by a file.
    const auto output = dir_ / "taken.wav";
    // The inner directory shows afterwards that the old output was kept with its content, not
    // removed and made again.
    std::filesystem::create_directories(output / "inside");
    const auto status = write_echo_output(output.string(), std::vector<uint8_t>{9});
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().messages().size(), 1u);  // the OS error, no added context
    EXPECT_TRUE(std::filesystem::is_directory(output / "inside"));
    // The temporary file holds the full new content, which shows that the failure came at the
    // rename and not during writing.
    EXPECT_EQ(contents(dir_ / "taken.writing"), std::string("\x09"));
}

TEST_F(EchoOutputFiles, UnwritableTemporaryPathFailsBeforeTheOutputIsTouched) {
    // The temporary file would sit in the same missing directory, so it cannot be created and no
    // rename is reached.
    const auto output = dir_ / "missing-dir" / "out.wav";
    EXPECT_FALSE(write_echo_output(output.string(), std::vector<uint8_t>{1}).ok());
    EXPECT_FALSE(std::filesystem::exists(output));
}

}  // namespace
}  // namespace quorvel::stt

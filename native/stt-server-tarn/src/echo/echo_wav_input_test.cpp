/*
 * Tests the resampler on its own and then the WAV loading built on it. The resampler is checked
 * against small results worked out by hand, and against itself with the input cut into pieces. The
 * file tests write real files into scratch directories and compare whole error chains, so a change
 * in wording or in the order of wrapping shows up here.
 */
#include "echo/echo_wav_input.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "echo/echo_test_support.h"
#include "quorvel/common/file_io.h"
#include "quorvel/common/testing/scratch_directory.h"

namespace quorvel::stt {
namespace {

using common::testing_support::ScratchDirectory;
using testing_support::read_bytes;
using testing_support::write_pcm16_wav;

TEST(EchoWavInput, DownsamplingAveragesAndUpsamplingInterpolates) {
    // 48 kHz: groups of three, a partial last group dropped.
    EXPECT_EQ(resample_for_echo(std::vector<float>{1, 2, 3, 4, 5, 6, 7}, 48000),
              (std::vector<float>{2, 5}));
    // 8 kHz: twice the length, the last point reusing the last sample.
    EXPECT_EQ(resample_for_echo(std::vector<float>{0, 1, 3}, 8000),
              (std::vector<float>{0, 0.5f, 1, 2, 3, 3}));
    // 16 kHz and empty inputs pass through.
    EXPECT_EQ(resample_for_echo(std::vector<float>{0.25f}, 16000), (std::vector<float>{0.25f}));
    // With no input the length is 0 whatever the rate, so the interpolation's n - 1 is not
    // reached.
    EXPECT_TRUE(resample_for_echo({}, 44100).empty());
}

// Steps that are not whole numbers make the box sizes vary from one output to the next.
TEST(EchoWavInput, NonIntegerRatiosUseFloorLengthAndVariableBoxes) {
    // 24 kHz: step 1.5, m = floor(5 / 1.5) = 3; boxes [0,1), [1,3), [3,4).
    EXPECT_EQ(resample_for_echo(std::vector<float>{1, 2, 4, 8, 16}, 24000),
              (std::vector<float>{1, 3, 8}));
    // 44100 / 16000 = 2.75625 and 441 / 2.75625 is exactly 160, so a quotient rounded slightly
    // down would lose the last output.
    EXPECT_EQ(resample_for_echo(std::vector<float>(441, 0.5f), 44100).size(), 160u);
}

// Guards the promise that cutting the input has no effect, for rates above, at and below 16 kHz.
TEST(EchoWavInput, ResamplingInPiecesGivesTheOutputsOfTheWholeInput) {
    std::vector<float> input(10007);
    // The uneven values make a box or neighbour that is off by one sample change the result.
    for (size_t i = 0; i < input.size(); ++i)
        input[i] = std::sin(0.01f * static_cast<float>(i * i % 9973));
    for (const uint32_t rate : {48000u, 44100u, 24000u, 22050u, 16000u, 11025u, 8000u, 1000u}) {
        const std::vector<float> whole = resample_for_echo(input, rate);
        // Pieces of 1 and 2 are smaller than a 48 kHz box of three, so outputs have to wait across
        // pushes; 1000 does not divide 10007, so the last piece is short.
        for (const size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{1000}}) {
            EchoResampler resampler(input.size(), rate);
            std::vector<float> out;
            for (size_t at = 0; at < input.size(); at += piece) {
                resampler.push(
                    std::span<const float>(input).subspan(at, std::min(piece, input.size() - at)),
                    out);
            }
            // Exact float equality is meant: the same inputs are summed in the same order however
            // they arrive.
            EXPECT_EQ(out, whole) << rate << " Hz in pieces of " << piece;
            // Again from the start after a reset.
            resampler.reset();
            out.clear();
            // A single push after many small ones also shows that reset left no held samples
            // behind.
            resampler.push(input, out);
            EXPECT_EQ(out, whole) << rate << " Hz after a reset";
        }
        EXPECT_EQ(whole.size(), EchoResampler(input.size(), rate).output_length());
    }
}

TEST(EchoWavInput, LoadsAndResamplesAFile) {
    ScratchDirectory dir("echo_wav_input");
    write_pcm16_wav(dir.path() / "in.wav", std::vector<float>(4800, 0.5f), 48000);
    const auto samples = load_wav_for_echo((dir.path() / "in.wav").string());
    ASSERT_TRUE(samples.ok()) << samples.error().chain_text();
    // 4800 frames at a step of 3 give 1600 samples.
    ASSERT_EQ(samples->size(), 1600u);
    // The tolerance covers rounding to 16 bits, where 0.5 * 32767 = 16383.5 is stored as 16384.
    EXPECT_NEAR(samples->front(), 0.5f, 1e-4f);
}

TEST(EchoWavInput, RefusesWhatIsNotARegularFileAndTinyRates) {
    // A FIFO that nobody writes would hold a blocking open for good, and
    // a device would be read without end.
    ScratchDirectory dir("echo_wav_input_kinds");
    const std::string fifo = (dir.path() / "fifo.wav").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A pipe, a device and a directory must all fail with the same message.
    for (const std::string& path : {fifo, std::string("/dev/zero"), dir.path().string()}) {
        const auto refused = load_wav_for_echo(path);
        ASSERT_FALSE(refused.ok()) << path;
        EXPECT_EQ(refused.error().chain_text(), "failed to read " + path + ": not a regular file");
    }

    // 150,000 samples at 1 Hz would be 2.4 billion at 16 kHz.
    const auto slow = dir.path() / "slow.wav";
    // The file is small, about 300,000 bytes of samples, so it is the length after resampling that
    // gets it refused.
    write_pcm16_wav(slow, std::vector<float>(150000, 0.0f), 1);
    const auto too_long = load_wav_for_echo(slow.string());
    ASSERT_FALSE(too_long.ok());
    EXPECT_EQ(too_long.error().chain_text(),
              "invalid WAV " + slow.string() +
                  ": WAV audio of 150000 frames at 1 Hz is too long to resample to 16 kHz");
}

TEST(EchoWavInput, ErrorsNameThePath) {
    ScratchDirectory dir("echo_wav_input_errors");
    const std::string missing = (dir.path() / "missing.wav").string();
    const auto not_found = load_wav_for_echo(missing);
    ASSERT_FALSE(not_found.ok());
    EXPECT_EQ(not_found.error().message(), "failed to read " + missing);
    // One message is the context with the path, the other the cause beneath it.
    ASSERT_EQ(not_found.error().messages().size(), 2u);

    // The text is longer than a 44-byte header, so it is refused for its content and not for being
    // short.
    const auto text_path = dir.path() / "text.wav";
    { std::ofstream(text_path) << "not a wave file at all, just some text here to pass 44 bytes"; }
    const auto invalid = load_wav_for_echo(text_path.string());
    ASSERT_FALSE(invalid.ok());
    EXPECT_EQ(invalid.error().chain_text(),
              "invalid WAV " + text_path.string() + ": expected RIFF/WAVE data");
}

// These files open and read normally, so the error must say "invalid WAV" and not "failed to
// read".
TEST(EchoWavInput, ContentsTheReaderRefusesAreInvalidNotUnreadable) {
    ScratchDirectory dir("echo_wav_input_contents");
    const auto path = dir.path() / "in.wav";
    write_pcm16_wav(path, std::vector<float>(8, 0.25f), 16000);
    const std::vector<uint8_t> canonical = read_bytes(path);
    // The 44-byte header with one field set.
    auto with_field = [&canonical](size_t at, uint32_t value, size_t width) {
        std::vector<uint8_t> bytes = canonical;
        // Writes the value least significant byte first, as WAV fields are stored: 1000 becomes E8
        // 03 00 00.
        for (size_t i = 0; i < width; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
        return bytes;
    };
    // In order: a header one byte short, a data chunk claiming 1000 bytes where 16 follow, a fmt
    // chunk of 14 bytes instead of 16, and format code 3 (floating point) instead of 1 (PCM).
    const struct {
        std::vector<uint8_t> bytes;
        const char* message;
    } cases[] = {
        {{canonical.begin(), canonical.begin() + 43}, "expected RIFF/WAVE data"},
        {with_field(40, 1000, 4), "invalid WAV chunk size"},
        {with_field(16, 14, 4), "invalid WAV fmt chunk"},
        {with_field(20, 3, 2), "only PCM16 WAV input is supported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // Each case overwrites the same path, so the canonical bytes were read before the loop.
        ASSERT_TRUE(
            common::replace_file_atomically(path, path.string() + ".writing", c.bytes).ok());
        const auto refused = load_wav_for_echo(path.string());
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().chain_text(), "invalid WAV " + path.string() + ": " + c.message);
    }
}

TEST(EchoWavInput, AFileCutShortAfterOpeningFailsItsRead) {
    ScratchDirectory dir("echo_wav_input_cut");
    const std::string path = (dir.path() / "in.wav").string();
    // Longer than the window the header is read through.
    write_pcm16_wav(path, std::vector<float>(100000, 0.25f), 48000);
    auto signal = open_wav_for_echo(path);
    ASSERT_TRUE(signal.ok()) << signal.error().chain_text();
    // Leaves the header and 100 frames. The layout was read on opening, so the signal still
    // reports 100000 / 3 = 33333 samples.
    ASSERT_EQ(::truncate(path.c_str(), 44 + 200), 0);
    std::vector<float> out((*signal)->length());
    // The first decode asks for 33333 frames, far beyond the 100 left, and must return an error
    // rather than a short count.
    const auto got = (*signal)->read(out);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().chain_text(), "failed to read " + path + ": unexpected end of file");
}

}  // namespace
}  // namespace quorvel::stt

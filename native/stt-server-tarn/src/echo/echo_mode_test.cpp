/*
 * Runs the --cancel-echo mode, and once cancel_echo directly, on small generated WAV files and
 * compares exit code, captured streams and files on disk. Each test gets its own scratch directory
 * from the EchoMode fixture. run_mode hands temporary files to the mode as its output streams, and
 * drain reads them back. The cases go from usage and read errors, through runs without a usable
 * delay, to real cancellation, where the lag is known because the test built the echo.
 */
#include "echo/echo_mode.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "echo/cancel_echo.h"
#include "echo/echo_test_support.h"
#include "main/audio/wav_reader.h"
#include "quorvel/common/testing/scratch_directory.h"

namespace quorvel::stt {
namespace {

namespace fs = std::filesystem;
using common::testing_support::ScratchDirectory;
using testing_support::noise;
using testing_support::read_bytes;
using testing_support::write_pcm16_wav;

const char* const USAGE =
    "Error: usage: --cancel-echo <microphone.wav> <reference.wav> <output.wav>\n";

// Runs the mode with captured standard streams.
struct ModeRun {
    int status;
    std::string out;
    std::string err;
};

// Takes over the file: it is closed on return. Rewinding is also what the C library requires
// between writing a stream and reading it.
std::string drain(std::FILE* file) {
    std::rewind(file);
    std::string text;
    // c is an int so that a byte of 0xFF is not taken for EOF.
    for (int c; (c = std::fgetc(file)) != EOF;) text.push_back(static_cast<char>(c));
    std::fclose(file);
    return text;
}

ModeRun run_mode(const std::vector<std::string>& args) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    const int status = run_echo_mode(args, out, err);
    return {status, drain(out), drain(err)};
}

class EchoMode : public testing::Test {
protected:
    EchoMode() : dir_("echo_mode_test") {}
    std::string path(const char* name) const { return (dir_.path() / name).string(); }
    ScratchDirectory dir_;
};

TEST_F(EchoMode, WrongArgumentCountIsAUsageErrorAndTouchesNothing) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{},
          {path("m.wav"), path("r.wav")},
          {path("m.wav"), path("r.wav"), path("o.wav"), path("x.wav")}}) {
        const ModeRun run = run_mode(args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, USAGE);
        EXPECT_EQ(run.out, "");
    }
    EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(EchoMode, MissingMicrophoneFailsFirstAndWritesNothing) {
    const ModeRun run = run_mode({path("missing-mic.wav"), path("missing-ref.wav"), path("o.wav")});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    // Both inputs are missing, so the name in the first line shows that the microphone is read
    // first; rfind at position 0 tests for a prefix and leaves the lines after it open.
    EXPECT_EQ(run.err.rfind("Error: failed to read " + path("missing-mic.wav") + "\n", 0), 0u)
        << run.err;
    EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(EchoMode, NoConsistentDelayReportsNotAppliedAndLeavesTheOutputAlone) {
    const std::vector<float> mic = noise(64000, 0.1f, 1);
    write_pcm16_wav(path("mic.wav"), mic, 16000);
    write_pcm16_wav(path("silent.wav"), std::vector<float>(64000, 0.0f), 16000);
    write_pcm16_wav(path("short.wav"), std::vector<float>(31999, 0.1f), 16000);
    {
        std::FILE* f = std::fopen(path("out.wav").c_str(), "wb");
        std::fputs("keep", f);
        std::fclose(f);
    }

    // The silent reference fails the loudness check; short.wav is loud, but at 31999 samples one
    // below the minimum length.
    for (const char* ref : {"silent.wav", "short.wav"}) {
        const ModeRun run = run_mode({path("mic.wav"), path(ref), path("out.wav")});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out,
                  "{\"applied\":false,\"lagMilliseconds\":0.0,\"matchingWindows\":0,"
                  "\"peakCorrelation\":0.0,\"processedSeconds\":0.0}\n");
        EXPECT_EQ(read_bytes(path("out.wav")), std::vector<uint8_t>({'k', 'e', 'e', 'p'}));
        EXPECT_FALSE(fs::exists(path("out.writing")));
    }
}

TEST_F(EchoMode, DelayedCopyIsFoundAndTheOutputReplacesTheOldFile) {
    // 4 s of reference noise, heard 160 samples later at half level.
    const std::vector<float> ref = noise(64000, 0.05f, 2);
    std::vector<float> mic(64000, 0.0f);
    for (size_t t = 160; t < mic.size(); ++t) mic[t] = 0.5f * ref[t - 160];
    write_pcm16_wav(path("mic.wav"), mic, 16000);
    write_pcm16_wav(path("ref.wav"), ref, 16000);
    {
        std::FILE* f = std::fopen(path("out.wav").c_str(), "wb");
        std::fputs("old", f);
        std::fclose(f);
    }

    const auto report = cancel_echo(path("mic.wav"), path("ref.wav"), path("out.wav"));
    ASSERT_TRUE(report.ok()) << report.error().chain_text();
    EXPECT_TRUE(report->applied);
    // 160 samples at 16 kHz are 10 ms, and 64000 samples hold the windows at 0, 16000 and 32000.
    EXPECT_EQ(report->lagMilliseconds, 10.0);
    EXPECT_EQ(report->matchingWindows, 3u);
    EXPECT_EQ(report->processedSeconds, 4.0);  // the whole recording is one range
    EXPECT_FALSE(fs::exists(path("out.writing")));
    const auto written = read_pcm16_wav(read_bytes(path("out.wav")));
    ASSERT_TRUE(written.ok());
    EXPECT_EQ(written->sampleRate, 16000u);
    EXPECT_EQ(written->samples.size(), mic.size());
}

TEST_F(EchoMode, SamplesOutsideTheProcessedRangesAreReEncodedExactly) {
    // The reference plays only in seconds 4 to 6 of 12; the microphone also
    // holds a full-scale negative sample far from that stretch.
    const size_t length = 12 * 16000;
    std::vector<float> ref(length, 0.0f);
    const std::vector<float> burst = noise(32000, 0.05f, 3);
    std::copy(burst.begin(), burst.end(), ref.begin() + 64000);
    std::vector<float> mic = noise(length, 0.01f, 4);
    // 200 samples of delay are the 12.5 ms expected in the report. The reference is silent outside
    // samples 64000 to 95999, so the windows at 48000, 64000 and 80000 alone can pass its loudness
    // check.
    for (size_t t = 64000 + 200; t < 96000 + 200; ++t) mic[t] += 0.5f * ref[t - 200];
    // Slightly below -1.0, to show what re-encoding does to -32768: it comes back as -32767.
    mic[5] = -32768.0f / 32767.0f;
    write_pcm16_wav(path("mic.wav"), mic, 16000);
    write_pcm16_wav(path("ref.wav"), ref, 16000);

    const ModeRun run = run_mode({path("mic.wav"), path("ref.wav"), path("out.wav")});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.rfind("{\"applied\":true,\"lagMilliseconds\":12.5,", 0), 0u) << run.out;

    const std::vector<uint8_t> in = read_bytes(path("mic.wav"));
    const std::vector<uint8_t> out = read_bytes(path("out.wav"));
    ASSERT_EQ(in.size(), out.size());
    // The samples follow a 44-byte header, low byte first; the cast restores the sign.
    auto sample = [](const std::vector<uint8_t>& wav, size_t i) {
        return static_cast<int16_t>(wav[44 + 2 * i] | (wav[45 + 2 * i] << 8));
    };
    // The aligned reference leads by 480 samples; ranges widen active chunks
    // by one second, so everything before 2.9 s and from 7.1 s on is untouched.
    EXPECT_EQ(sample(out, 5), -32767);
    // The shift is 200 - 480 = -280, so the aligned burst covers 63720 to 95719 and, widened by
    // 16000, 47720 to 111719. The limits 46400 and 113600 leave room for rounding to whole chunks.
    // Sample 5 is left out because its value changes.
    for (size_t i = 6; i < 46400; ++i) ASSERT_EQ(sample(out, i), sample(in, i)) << i;
    for (size_t i = 113600; i < length; ++i) ASSERT_EQ(sample(out, i), sample(in, i)) << i;
}

}  // namespace
}  // namespace quorvel::stt

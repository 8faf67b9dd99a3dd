/*
 * Runs the afconvert program as a child process and judges it by its exit code, its standard error
 * and the files it leaves, and tests WavInput directly on headers of very long files. The fixture
 * gives each test its own folder, write_tone makes the valid WAV inputs, and folder_entries shows
 * whether stray files were left beside the expected ones.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mpg123.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "quorvel/common/child_process.h"
#include "quorvel/common/pcm16.h"
#include "quorvel/common/testing/scratch_directory.h"
#include "quorvel/common/unique_fd.h"
#include "quorvel/common/wav_header.h"
#include "wav_input.h"

namespace quorvel::platform {
namespace {

namespace fs = std::filesystem;

// exit_code stays -1 when the child did not start or did not exit by itself, so it matches neither
// success (0) nor a failed conversion (1).
struct ToolRun {
    int exit_code = -1;
    std::string error_output;
};

// A child that cannot be started is a non-fatal test failure, and the caller gets the default
// result.
ToolRun run_afconvert(const std::vector<std::string>& args) {
    common::SpawnOptions options;
    options.program = QUORVEL_AFCONVERT_PATH;
    options.args = args;
    options.pipe_stderr = true;
    auto child = common::ChildProcess::spawn(options);
    EXPECT_TRUE(child.ok());
    if (!child.ok()) return {};
    common::UniqueFd err = child->take_stderr();
    ToolRun run;
    char buffer[4096];
    // Reading to the end must come before the wait: a child that fills the pipe would block in its
    // write and never exit.
    for (ssize_t n; (n = ::read(err.get(), buffer, sizeof buffer)) > 0;) {
        run.error_output.append(buffer, static_cast<size_t>(n));
    }
    const auto status = child->wait();
    // A child killed by a signal has no exit status.
    if (status.ok() && WIFEXITED(*status)) run.exit_code = WEXITSTATUS(*status);
    return run;
}

// A file that cannot be opened gives an empty vector.
std::vector<uint8_t> file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    // The temporary stream closes at the end of this statement, so the bytes have left its buffer
    // before a child reads the file.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// A tone of `seconds` at `rate`, the same in every channel.
void write_tone(const std::string& path, uint32_t rate, uint16_t channels, double seconds) {
    // Frames, not samples: 2 s at 44100 Hz is 88200 frames, which in stereo makes 176400 samples
    // and 352800 data bytes.
    const auto frames = static_cast<size_t>(rate * seconds);
    std::vector<int16_t> samples;
    for (size_t i = 0; i < frames; ++i) {
        const auto v = static_cast<int16_t>(10000 * std::sin(2 * M_PI * 440.0 * i / rate));
        for (uint16_t c = 0; c < channels; ++c) samples.push_back(v);
    }
    const auto header =
        common::make_pcm16_wav_header(rate, channels, static_cast<uint32_t>(samples.size() * 2));
    std::vector<uint8_t> bytes(header.begin(), header.end());
    common::append_pcm16_le(bytes, samples);
    write_bytes(path, bytes);
}

class Afconvert : public common::testing_support::ScratchDirectoryTest {
protected:
    std::vector<std::string> folder_entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            names.push_back(entry.path().filename().string());
        }
        // directory_iterator promises no order, so the names are sorted for comparison with a
        // literal list.
        std::sort(names.begin(), names.end());
        return names;
    }
};

// Apart from the empty one, each line is close to an accepted command: a path too few or too many,
// another format name, swapped options, another rate or channel count. The input exists, so the
// usage text must come from the arguments and not from a missing file.
TEST_F(Afconvert, RefusesEveryOtherCommandLine) {
    write_tone(path("in.wav"), 48000, 1, 0.1);
    const std::string in = path("in.wav");
    const std::string out = path("out");
    const std::vector<std::vector<std::string>> command_lines = {
        {},
        {"-f", "MPG3", "-d", ".mp3", in},
        {"-f", "MPG3", "-d", ".mp3", in, out, "extra"},
        {"-f", "MP3", "-d", ".mp3", in, out},
        {"-d", ".mp3", "-f", "MPG3", in, out},
        {"-f", "WAVE", "-d", "LEI16@44100", "-c", "1", in, out},
        {"-f", "WAVE", "-d", "LEI16@48000", "-c", "2", in, out},
        {"-f", "WAVE", "-d", "LEI16@48000", in, out},
    };
    for (const auto& args : command_lines) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const ToolRun run = run_afconvert(args);
        EXPECT_NE(run.exit_code, 0);
        EXPECT_THAT(run.error_output, ::testing::HasSubstr("usage: afconvert"));
        EXPECT_FALSE(fs::exists(out));
    }
}

// Encodes a 44.1 kHz stereo tone, then decodes it: 48 kHz mono, as long as
// the tone within one MP3 frame, and still the tone.
TEST_F(Afconvert, EncodesThenDecodesTo48kMono) {
    write_tone(path("in.wav"), 44100, 2, 2.0);
    const ToolRun encode =
        run_afconvert({"-f", "MPG3", "-d", ".mp3", path("in.wav"), path("in.mp3")});
    ASSERT_EQ(encode.exit_code, 0) << encode.error_output;

    const ToolRun decode = run_afconvert(
        {"-f", "WAVE", "-d", "LEI16@48000", "-c", "1", path("in.mp3"), path("out.wav")});
    ASSERT_EQ(decode.exit_code, 0) << decode.error_output;
    // The whole folder is compared, so a leftover temporary file would fail the test.
    EXPECT_EQ(folder_entries(), (std::vector<std::string>{"in.mp3", "in.wav", "out.wav"}));

    const auto wav = file_bytes(path("out.wav"));
    ASSERT_GE(wav.size(), 44u);
    // Offsets 22, 24 and 40 hold the channel count, the sample rate and the data size, which must
    // equal what follows the 44 header bytes.
    EXPECT_EQ(common::load_le_u16(wav.data() + 22), 1);
    EXPECT_EQ(common::load_le_u32(wav.data() + 24), 48000u);
    EXPECT_EQ(common::load_le_u32(wav.data() + 40), wav.size() - 44);
    const auto samples =
        common::decode_pcm16_le(std::span<const uint8_t>(wav).subspan(common::WAV_HEADER_BYTES));
    // Two seconds at 48 kHz are 96000 samples. An MP3 frame of 1152 samples at 44.1 kHz lasts as
    // long as about 1254 samples at 48 kHz.
    EXPECT_NEAR(static_cast<double>(samples.size()), 96000.0, 1152.0 * 48000 / 44100);
    double energy = 0;
    // Leaves out 4800 samples, or 0.1 s, at each end of the nominal 96000, so that padding or
    // settling there does not shift the level.
    for (size_t i = 4800; i < 91200; ++i) energy += double(samples[i]) * samples[i];
    const double rms = std::sqrt(energy / (91200 - 4800));
    // A sine with peak 10000 has an RMS of about 7071. Silence would fail, and so would a downmix
    // that adds the two channels to double the level.
    EXPECT_NEAR(rms, 10000 / std::sqrt(2.0), 1000);
}

TEST_F(Afconvert, FailureLeavesNoOutputAndKeepsAnOldOne) {
    // 5000 letters A contain neither a RIFF header nor an MPEG frame sync, which starts with the
    // byte FF.
    write_bytes(path("not-audio.mp3"), std::vector<uint8_t>(5000, 0x41));
    write_bytes(path("not-audio.wav"), std::vector<uint8_t>(5000, 0x41));
    write_bytes(path("out"), {'o', 'l', 'd'});
    const std::vector<std::vector<std::string>> failing = {
        {"-f", "MPG3", "-d", ".mp3", path("missing.wav"), path("out")},
        {"-f", "MPG3", "-d", ".mp3", path("not-audio.wav"), path("out")},
        {"-f", "WAVE", "-d", "LEI16@48000", "-c", "1", path("missing.mp3"), path("out")},
        {"-f", "WAVE", "-d", "LEI16@48000", "-c", "1", path("not-audio.mp3"), path("out")},
    };
    for (const auto& args : failing) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const ToolRun run = run_afconvert(args);
        // 1 is a failed conversion; 2 would mean that the command line itself was refused.
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_THAT(run.error_output, ::testing::StartsWith("afconvert: "));
        // The old bytes must survive, so the output may not be truncated before the input has
        // proved usable.
        EXPECT_EQ(file_bytes(path("out")), (std::vector<uint8_t>{'o', 'l', 'd'}));
        EXPECT_EQ(folder_entries(),
                  (std::vector<std::string>{"not-audio.mp3", "not-audio.wav", "out"}));
    }
}

TEST_F(Afconvert, WavInputReadsDataPastFourGibibytesToTheEnd) {
    // 13 hours of 48 kHz stereo in a sparse file: a mix's data-size field
    // says "to the end of the file" (all ones), an unfinished one 0.
    const uint64_t data_bytes = uint64_t{4} * 48000 * 3600 * 13;
    struct Case {
        uint32_t size_field;
        uint64_t frames;
    };
    // The first two cases must count to the end of the file, 2,246,400,000 frames. The last is an
    // ordinary size just below the marker and must be taken at its word: 4294967292 / 4 =
    // 1073741823 frames.
    for (const Case& c : {Case{common::WAV_DATA_SIZE_TO_END, data_bytes / 4},
                          Case{0, data_bytes / 4}, Case{0xFFFFFFFCu, 0xFFFFFFFCu / 4}}) {
        SCOPED_TRACE(c.size_field);
        const std::string path = (dir_ / "long.wav").string();
        // Made for no data, so the RIFF size stays 36; only the data size at offset 40 takes the
        // case's value.
        auto header = common::make_pcm16_wav_header(48000, 2, 0);
        common::store_le_u32(header.data() + 40, c.size_field);
        {
            common::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666));
            ASSERT_EQ(::pwrite(fd.get(), header.data(), header.size(), 0), 44);
            // Extends the file without writing the audio, so where sparse files are supported it
            // takes little disk space.
            ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(44 + data_bytes)), 0);
        }
        auto input = WavInput::open(path);
        ASSERT_TRUE(input.ok()) << input.error().chain_text();
        EXPECT_EQ(input->channels(), 2);
        EXPECT_EQ(input->remainingFrames(), c.frames);
    }
}

}  // namespace
}  // namespace quorvel::platform

/*
 * Runs the MP3 export against real files in a scratch directory, choosing through PATH which
 * afconvert it finds: the build's own, a shell script that fails in a known way, or none. SetUp
 * makes the WAV mix that the tests export. A successful conversion is checked by decoding the
 * result with libmpg123; a fallback is checked by comparing the output's bytes with the mix and,
 * where a StderrFile captures it, the host's line with the expected text.
 */
#include "lib/audio/recording_export.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <mpg123.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "lib/audio/track_mix.h"
#include "lib/audio/track_test_support.h"
#include "quorvel/common/testing/scoped_environment_variable.h"
#include "quorvel/common/testing/scratch_directory.h"

namespace quorvel::host {
namespace {

using common::testing_support::ScopedEnvironmentVariable;
using common::testing_support::ScratchDirectoryTest;
using testing_support::file_bytes;
using testing_support::write_bytes;
using testing_support::write_track;

// Samples per channel that libmpg123 decodes from the file, or -1.
long decoded_length(const std::string& path, long& rate, int& channels) {
    int error = 0;
    // Each early return below frees the handle through this deleter; unique_ptr does not call it
    // for a null handle.
    std::unique_ptr<mpg123_handle, void (*)(mpg123_handle*)> handle(mpg123_new(nullptr, &error),
                                                                    [](mpg123_handle* h) {
                                                                        mpg123_close(h);
                                                                        mpg123_delete(h);
                                                                    });
    if (!handle) return -1;
    // Gapless decoding drops the encoder's delay and padding where the file records them, so the
    // count stays close to the source length.
    mpg123_param(handle.get(), MPG123_FLAGS, MPG123_QUIET | MPG123_GAPLESS, 0);
    if (mpg123_open(handle.get(), path.c_str()) != MPG123_OK) return -1;
    int encoding = 0;
    if (mpg123_getformat(handle.get(), &rate, &channels, &encoding) != MPG123_OK) return -1;
    std::vector<unsigned char> buffer(1 << 16);
    long bytes = 0;
    for (;;) {
        size_t done = 0;
        const int result = mpg123_read(handle.get(), buffer.data(), buffer.size(), &done);
        // Counted before the result is examined, because a read that ends the stream may still
        // have delivered bytes.
        bytes += static_cast<long>(done);
        if (result == MPG123_DONE) break;
        if (result != MPG123_OK && result != MPG123_NEW_FORMAT) return -1;
    }
    // Two bytes per 16-bit sample: 288246 bytes of mono give 144123 samples.
    return bytes / (2 * channels);
}

// The host's standard error as a file read back.
class StderrFile {
public:
    explicit StderrFile(std::string path)
        : path_(std::move(path)),
          writer_(common::UniqueFd(
              ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600))) {}
    const StderrLineWriter& writer() const { return writer_; }
    std::string text() const {
        const auto bytes = file_bytes(path_);
        return std::string(bytes.begin(), bytes.end());
    }

private:
    // Declared before writer_ because the constructor opens path_ while initializing writer_;
    // members are initialized in declaration order.
    std::string path_;
    StderrLineWriter writer_;
};

class RecordingExport : public ScratchDirectoryTest {
protected:
    void SetUp() override {
        // 144123 samples, three seconds and a bit: 144000 would be exactly 125 MP3 frames of 1152
        // samples, so the extra 123 leave the last frame partly filled.
        std::vector<int16_t> tone(3 * 48000 + 123);
        for (size_t i = 0; i < tone.size(); ++i) {
            tone[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * i / 48000.0));
        }
        write_track(path("system-track.wav"), 48000, tone);
        // The microphone track has no samples, so the tone alone sets the length of the mix.
        write_track(path("microphone-track.wav"), 16000, {});
        ASSERT_TRUE(mix_tracks_to_capture_wav(path("system-track.wav"),
                                              path("microphone-track.wav"),
                                              path("capture-temp.wav"))
                        .ok());
        mix_samples_ = static_cast<long>(tone.size());
    }
    long mix_samples_ = 0;
};

TEST_F(RecordingExport, AfconvertOnThePathWritesAnMp3OfTheMixLength) {
    // The build's bin folder comes first, so an afconvert there is found before one installed on
    // the system.
    ScopedEnvironmentVariable search("PATH", QUORVEL_BINARY_DIR "/bin:/usr/bin:/bin");
    StderrFile stderr_file(path("stderr.txt"));
    ASSERT_TRUE(
        export_recording_mp3(path("capture-temp.wav"), path("recording.mp3"), stderr_file.writer())
            .ok());
    // A fallback to the WAV copy would have left a line here.
    EXPECT_EQ(stderr_file.text(), "");
    const auto mp3 = file_bytes(path("recording.mp3"));
    ASSERT_GT(mp3.size(), 2u);
    EXPECT_NE(std::vector<uint8_t>(mp3.begin(), mp3.begin() + 4),
              std::vector<uint8_t>({'R', 'I', 'F', 'F'}));
    long rate = 0;
    int channels = 0;
    const long length = decoded_length(path("recording.mp3"), rate, channels);
    EXPECT_EQ(rate, 48000);
    EXPECT_EQ(channels, 1);
    // The tolerance is one MPEG-1 Layer III frame, 1152 samples or 24 ms at 48 kHz.
    EXPECT_NEAR(length, mix_samples_, 1152);
}

// Every way afconvert can fail to leave an MP3: the mix is copied in its
// place, and one host line says so and why.
TEST_F(RecordingExport, WithoutAWorkingAfconvertTheMixIsCopiedAndTheHostSaysWhy) {
    struct Case {
        const char* name;
        const char* script;  // null: no afconvert on the search path
        std::string reason;
    };
    // The reasons are compared word for word with the host's line, so rewording a message in the
    // export code means changing it here too. In the killed case the shell sends signal 9 to
    // itself, which makes the wait status a signal rather than an exit code.
    const std::vector<Case> cases = {
        {"missing", nullptr,
         "afconvert could not be started: No such file or directory (os error 2)"},
        {"exits 3", "exit 3", "afconvert exited with status 3"},
        {"killed", "kill -9 $$", "afconvert was ended by signal 9"},
        {"exits 0 without writing", "exit 0", "afconvert exited with status 0 but wrote nothing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case's index names its folder, bin-0 to bin-3, so no case can find a script left by
        // another.
        const std::string bin = path(std::string("bin-") + std::to_string(&c - cases.data()));
        testing_support::fs::create_directories(bin);
        if (c.script != nullptr) {
            const std::string script = std::string("#!/bin/sh\n") + c.script + "\n";
            write_bytes(bin + "/afconvert", std::vector<uint8_t>(script.begin(), script.end()));
            testing_support::fs::permissions(bin + "/afconvert",
                                             testing_support::fs::perms::owner_all);
        }
        // The search path is this folder alone, which hides any installed afconvert. The scripts
        // still run because they name /bin/sh in full and use only shell builtins.
        ScopedEnvironmentVariable search("PATH", bin);
        // The empty file a new meeting starts with.
        write_bytes(path("recording.mp3"), {});
        StderrFile stderr_file(path("stderr.txt"));
        ASSERT_TRUE(export_recording_mp3(path("capture-temp.wav"), path("recording.mp3"),
                                         stderr_file.writer())
                        .ok());
        EXPECT_EQ(file_bytes(path("recording.mp3")), file_bytes(path("capture-temp.wav")));
        // Comparing the whole text also proves that exactly one line was written.
        EXPECT_EQ(stderr_file.text(), "[QuorvelNativeHost] " + path("recording.mp3") +
                                          " holds a WAV copy of the mix, not MP3: " + c.reason +
                                          "\n");
    }
}

TEST_F(RecordingExport, AnAfconvertPastItsLimitIsKilledAndTheMixCopied) {
    // It has begun its output, named after its process id, when it hangs.
    const std::string script =
        "#!/bin/sh\nprintf partial > \"$6.partial-$$\"\nexec /bin/sleep 120\n";
    // The sixth argument is the output path, after -f MPG3 -d .mp3 and the WAV path. Since exec
    // keeps the shell's process id, the id in the partial file's name is also that of the process
    // the host kills, which is how the host finds the file to remove.
    write_bytes(path("afconvert"), std::vector<uint8_t>(script.begin(), script.end()));
    testing_support::fs::permissions(path("afconvert"), testing_support::fs::perms::owner_all);
    ScopedEnvironmentVariable search("PATH", dir_.string());
    const auto started = std::chrono::steady_clock::now();
    StderrFile stderr_file(path("stderr.txt"));
    ASSERT_TRUE(export_recording_mp3(path("capture-temp.wav"), path("recording.mp3"),
                                     std::chrono::milliseconds(500), stderr_file.writer())
                    .ok());
    EXPECT_EQ(stderr_file.text(), "[QuorvelNativeHost] " + path("recording.mp3") +
                                      " holds a WAV copy of the mix, not MP3: afconvert did not "
                                      "finish within 0.5 s\n");
    // Well under the script's 120-second sleep, so passing shows the run was cut short, while
    // leaving a slow machine ample time.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    EXPECT_EQ(file_bytes(path("recording.mp3")), file_bytes(path("capture-temp.wav")));
    // Nothing the killed run wrote is left beside the recording.
    for (const auto& entry : testing_support::fs::directory_iterator(dir_)) {
        EXPECT_EQ(entry.path().filename().string().find(".partial-"), std::string::npos)
            << entry.path();
    }
}

// The search path names a folder that was never created, so afconvert cannot start and the copy
// path runs. Renaming a finished copy over recording.mp3 replaces the link itself; opening that
// path for writing would follow the link and overwrite outside.txt.
TEST_F(RecordingExport, TheCopyReplacesALinkInsteadOfWritingThroughIt) {
    ScopedEnvironmentVariable search("PATH", path("empty-folder"));
    write_bytes(path("outside.txt"), {'k', 'e', 'e', 'p'});
    testing_support::fs::create_symlink(path("outside.txt"), path("recording.mp3"));
    ASSERT_TRUE(export_recording_mp3(path("capture-temp.wav"), path("recording.mp3")).ok());
    EXPECT_EQ(file_bytes(path("outside.txt")), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
    EXPECT_FALSE(testing_support::fs::is_symlink(path("recording.mp3")));
    EXPECT_EQ(file_bytes(path("recording.mp3")), file_bytes(path("capture-temp.wav")));
}

// A missing afconvert alone still ends in success; here the output's parent folder is missing too,
// so the copy cannot be made and its error is returned.
TEST_F(RecordingExport, CopyFailureIsTheError) {
    ScopedEnvironmentVariable search("PATH", path("empty-folder"));
    EXPECT_FALSE(
        export_recording_mp3(path("capture-temp.wav"), path("no/folder/recording.mp3")).ok());
}

}  // namespace
}  // namespace quorvel::host

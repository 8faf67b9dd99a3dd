/*
 * Checks how a meeting folder is made ready for a further take: where the new material starts,
 * what the base recording holds, which paths are redirected and when the resume is refused. The
 * folder tests write the files a case needs into a scratch directory, call prepare_resumed_meeting
 * and read back both its result and the files on disk. The audio converter is looked up through
 * PATH, so a test that depends on it first puts a failing, hanging, missing or real tool there.
 * Refusals over length or an unreadable take track are checked together with the files they must
 * leave alone.
 */
#include "lib/resume/resumed_meeting.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "lib/audio/track_merge.h"
#include "lib/audio/wav_track.h"
#include "lib/resume/resume_base.h"
#include "lib/resume/resume_test_support.h"
#include "quorvel/common/child_output.h"
#include "quorvel/common/testing/scoped_environment_variable.h"
#include "quorvel/common/testing/scratch_directory.h"
#include "quorvel/common/utc_time.h"

namespace quorvel::host {
namespace {

using common::testing_support::ScopedEnvironmentVariable;
using common::testing_support::ScratchDirectoryTest;
using testing_support::built_tools_search_path;
using testing_support::failing_afconvert_folder;
using testing_support::file_bytes;
using testing_support::stand_in_afconvert_folder;
using testing_support::write_bytes;
using testing_support::write_track;

std::vector<uint8_t> text_bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Inside this unnamed namespace the fixture's name hides the header's struct of the same name, so
// the tests hold their results through auto.
class ResumedMeeting : public ScratchDirectoryTest {
protected:
    std::string folder() const { return dir_.string(); }
    // The folder as a fresh preparation leaves it: empty files.
    void write_prepared_folder() {
        for (const char* name : {"recording.mp3", "transcript.jsonl", "stt-chunks.jsonl"})
            write_bytes(path(name), {});
    }
};

// Each case makes a different source the longest: the transcript, the microphone track, the
// recording, then the system track. An offset taken from a fixed source would therefore fail at
// least one of them.
TEST_F(ResumedMeeting, OffsetIsTheLatestOfRecordingTracksAndTranscript) {
    struct Case {
        std::string name;
        double system_seconds;
        double microphone_seconds;
        double recording_seconds;  // < 0: an empty recording.mp3
        std::string transcript;
        double offset;
    };
    // In the first case 6000 samples at 100 Hz give 60 s, 12300 at 200 Hz give 61.5 s and 61000 at
    // 1000 Hz give 61 s, so the transcript's 62.25 s wins. The expected offsets are exact in
    // binary, which lets the test compare doubles with EXPECT_EQ.
    const std::vector<Case> cases = {
        {"the transcript ends last", 60.0, 61.5, 61.0,
         "{\"endTimeSeconds\":12.0}\n{\"endTimeSeconds\":62.25}\n", 62.25},
        {"the microphone track is longest", 60.0, 61.5, 61.0, "{\"endTimeSeconds\":7}", 61.5},
        {"the recording is longest", 1.0, 2.0, 3.5, "", 3.5},
        {"no recording, only tracks", 0.25, 0.0, -1.0, "", 0.25},
    };
    // A stand-in that fails proves that WAV data is copied without it.
    ScopedEnvironmentVariable search("PATH", failing_afconvert_folder(dir_, 1));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rates far below the real ones keep minutes of audio small.
        write_track(path("system-track.wav"), 100,
                    std::vector<int16_t>(static_cast<size_t>(c.system_seconds * 100), 1));
        write_track(path("microphone-track.wav"), 200,
                    std::vector<int16_t>(static_cast<size_t>(c.microphone_seconds * 200), 2));
        std::vector<uint8_t> recording;
        // With a negative length the vector stays empty and recording.mp3 is written with no
        // bytes, as in a folder whose recording was never stopped.
        if (c.recording_seconds >= 0) {
            recording = testing_support::track_file(
                1000, std::vector<int16_t>(static_cast<size_t>(c.recording_seconds * 1000), 3));
        }
        write_bytes(path("recording.mp3"), recording);
        write_bytes(path("transcript.jsonl"), text_bytes(c.transcript));
        // The base of the case before is removed, so the checks below can only read one made by
        // this call.
        std::filesystem::remove(path("resume-base.wav"));

        auto resumed = prepare_resumed_meeting(folder());
        ASSERT_TRUE(resumed.ok()) << resumed.error().chain_text();
        EXPECT_EQ(resumed->resume.offsetSeconds, c.offset);
        EXPECT_EQ(resumed->resume.basePath, path("resume-base.wav"));
        // recording.mp3 holds WAV data here despite its name, and the base must equal it byte for
        // byte, at its own 1000 Hz rate.
        if (c.recording_seconds >= 0) {
            EXPECT_EQ(file_bytes(path("resume-base.wav")), recording);
        } else {
            // A recording never stopped: the base is the mix of its tracks.
            auto base = read_wav_track(path("resume-base.wav"));
            ASSERT_TRUE(base.ok());
            EXPECT_EQ(base->sampleRate, 48000.0);
            // The system track's 0.25 s becomes 0.25 * 48000 = 12000 mono samples of two bytes
            // each in the mix.
            EXPECT_EQ(base->pcmBytes.size(), 2u * 12000);
        }
        // Nothing of the earlier recording changes.
        EXPECT_EQ(file_bytes(path("recording.mp3")), recording);
        EXPECT_EQ(file_bytes(path("transcript.jsonl")), text_bytes(c.transcript));
    }
}

// The refusal must come before the folder is touched: the track keeps its bytes and no base file
// appears. Each case reaches a too large offset by another way, two through the transcript and one
// through a track's header.
TEST_F(ResumedMeeting, ResumeThatCouldNotBeJoinedIsRefusedWithNothingChanged) {
    struct Case {
        std::string name;
        uint32_t system_rate;
        size_t system_samples;
        std::string transcript;
    };
    // At 48 kHz a mono 16-bit track takes 96000 bytes a second, and a WAV file's 32-bit size field
    // ends at 4294967295, which is about 44739.24 s. The last case asks for 44740 s, or 4295040000
    // bytes, just past that.
    const std::vector<Case> cases = {
        {"a transcript line ending at 1e300 s", 48000, 480, "{\"endTimeSeconds\":1e300}\n"},
        // A second of 48 kHz samples under a 1 Hz header reads as 13 hours.
        {"a track whose header says 1 Hz", 1, 48000, ""},
        // A 48 kHz track's size field states 12.4 hours of silence at most.
        {"a gap of silence past what a track can state", 48000, 480,
         "{\"endTimeSeconds\":" + std::to_string(44739.0 + 1) + "}"},
    };
    ScopedEnvironmentVariable search("PATH", failing_afconvert_folder(dir_, 1));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_bytes(path("recording.mp3"), {});
        write_track(path("system-track.wav"), c.system_rate,
                    std::vector<int16_t>(c.system_samples, 7));
        write_bytes(path("transcript.jsonl"), text_bytes(c.transcript));
        const std::vector<uint8_t> track_before = file_bytes(path("system-track.wav"));

        auto resumed = prepare_resumed_meeting(folder());
        ASSERT_FALSE(resumed.ok());
        EXPECT_EQ(resumed.error().chain_text(), RESUME_TOO_LONG_TEXT);
        EXPECT_EQ(file_bytes(path("system-track.wav")), track_before);
        EXPECT_FALSE(std::filesystem::exists(path("resume-base.wav")));
    }
    // Just inside the bound the resume goes on.
    write_track(path("system-track.wav"), 48000, {});
    // An offset of 44738 s needs 4294848000 bytes, which still fits the size field. The track was
    // emptied above, so the transcript alone sets this offset.
    write_bytes(path("transcript.jsonl"),
                text_bytes("{\"endTimeSeconds\":" + std::to_string(44739.0 - 1) + "}"));
    EXPECT_TRUE(prepare_resumed_meeting(folder()).ok());
}

// A rate of zero would make the length a division by zero. The 48000 samples must count as exactly
// 1 s, which means the system track falls back to 48000 Hz.
TEST_F(ResumedMeeting, ZeroHertzHeaderCountsAtTheFallbackRate) {
    write_bytes(path("recording.mp3"), {});
    write_track(path("system-track.wav"), 0, std::vector<int16_t>(48000, 7));
    ScopedEnvironmentVariable search("PATH", failing_afconvert_folder(dir_, 1));
    auto resumed = prepare_resumed_meeting(folder());
    ASSERT_TRUE(resumed.ok()) << resumed.error().chain_text();
    EXPECT_EQ(resumed->resume.offsetSeconds, 1.0);
}

TEST_F(ResumedMeeting, RedirectsOnlyTheTracksAndTheMixAndNamesTheTake) {
    write_prepared_folder();
    // The take id carries the time in whole seconds, so the clock is read on both sides of the
    // call and the id must lie between the two readings, both included.
    const uint64_t before = common::unix_seconds_now();
    auto resumed = prepare_resumed_meeting(folder());
    const uint64_t after = common::unix_seconds_now();
    ASSERT_TRUE(resumed.ok()) << resumed.error().chain_text();

    // The expected paths start from the folder's ordinary ones and change three, so comparing the
    // whole struct also catches a redirect of any other path.
    ArtifactPaths expected = build_artifact_paths(folder());
    expected.captureMix = path("capture-temp.resume.wav");
    expected.systemTrack = path("system-track.resume.wav");
    expected.microphoneTrack = path("microphone-track.resume.wav");
    EXPECT_EQ(resumed->paths, expected);
    // Missing tracks and an empty transcript count nothing.
    EXPECT_EQ(resumed->resume.offsetSeconds, 0.0);
    const std::string& take = resumed->resume.takeId;
    // This has to stop the test on a wrong prefix, because the substr and stoull below throw on a
    // text that is too short or has no number.
    ASSERT_EQ(take.rfind("take-", 0), 0u) << take;
    const uint64_t seconds = std::stoull(take.substr(5));
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);
    // stoull stops at the first character that is no digit, so an id such as take-12x would pass
    // as 12. Building the id again from the number rules out such trailing text.
    EXPECT_EQ("take-" + std::to_string(seconds), take);
}

TEST_F(ResumedMeeting, RealMp3IsDecodedToA48kMonoBase) {
    ScopedEnvironmentVariable search("PATH", built_tools_search_path());
    // 24000 samples at 24 kHz make one second of a 440 Hz tone. The base must come out at 48 kHz,
    // so the test covers a change of rate as well as the decoding.
    std::vector<int16_t> tone(24000);
    for (size_t i = 0; i < tone.size(); ++i) {
        tone[i] = static_cast<int16_t>(6000 * std::sin(2 * M_PI * 440 * i / 24000.0));
    }
    write_track(path("tone.wav"), 24000, tone);
    common::SpawnOptions encode;
    encode.program = "afconvert";
    encode.args = {"-f", "MPG3", "-d", ".mp3", path("tone.wav"), path("recording.mp3")};
    auto encoded = common::run_child_collecting_output(std::move(encode), std::chrono::minutes(5));
    ASSERT_TRUE(encoded.ok() && encoded->wait_status == 0);

    auto resumed = prepare_resumed_meeting(folder());
    ASSERT_TRUE(resumed.ok()) << resumed.error().chain_text();
    ASSERT_EQ(resumed->resume.basePath, path("resume-base.wav"));
    auto base = read_wav_track(path("resume-base.wav"));
    ASSERT_TRUE(base.ok());
    EXPECT_EQ(base->sampleRate, 48000.0);
    // Bytes 22 and 23 of a plain WAV header hold the channel count, stored low byte first.
    EXPECT_EQ(common::load_le_u16(file_bytes(path("resume-base.wav")).data() + 22), 1u);  // mono
    // One second of audio; the codec may pad or trim a frame's worth.
    const double seconds = static_cast<double>(base->pcmBytes.size() / 2) / 48000.0;
    // An MP3 frame lasts 24 ms at 24 or 48 kHz, so 0.06 s leaves room for two frames and a little
    // more.
    EXPECT_NEAR(seconds, 1.0, 0.06);
    // With no tracks and no transcript the base is the only source. The offset has to be its
    // decoded length, padding included, or the new take would overlap the old audio or leave a
    // gap.
    EXPECT_EQ(resumed->resume.offsetSeconds, seconds);
}

TEST_F(ResumedMeeting, DecodeFailuresEndThePreparationWithTheirTexts) {
    // These bytes do not start with a WAV header, so they cannot simply be copied and the
    // converter has to run.
    write_bytes(path("recording.mp3"), std::vector<uint8_t>(100, 0xFF));
    {
        ScopedEnvironmentVariable search("PATH", failing_afconvert_folder(dir_, 1));
        auto resumed = prepare_resumed_meeting(folder());
        ASSERT_FALSE(resumed.ok());
        EXPECT_EQ(resumed.error().chain_text(),
                  "The existing recording could not be read, so recording was not resumed.");
    }
    {
        // A decode that hangs is killed at its limit and fails the same way.
        ScopedEnvironmentVariable search("PATH", stand_in_afconvert_folder(dir_, "exec sleep 120"));
        const auto started = std::chrono::steady_clock::now();
        auto made = make_resume_base(path("recording.mp3"), path("resume-base.wav"),
                                     std::chrono::milliseconds(500));
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
        ASSERT_FALSE(made.ok());
        EXPECT_EQ(made.error().chain_text(),
                  "The existing recording could not be read, so recording was not resumed.");
    }
    {
        ScopedEnvironmentVariable search("PATH", path("no-tools-here"));
        auto resumed = prepare_resumed_meeting(folder());
        ASSERT_FALSE(resumed.ok());
        // A tool that cannot be started is reported apart from a recording that cannot be decoded.
        // The outer message comes first and the system's ENOENT text second.
        EXPECT_EQ(resumed.error().messages(),
                  (std::vector<std::string>{"failed to launch afconvert",
                                            common::Error::from_errno(ENOENT).message()}));
    }
}

// A take's track that is there but cannot be opened may hold the take's
// only copy: the resume is refused before the new take could record over
// it, and the folder keeps its files.
TEST_F(ResumedMeeting, TakeTrackThatCannotBeOpenedRefusesTheResume) {
    write_prepared_folder();
    write_track(path("system-track.wav"), 48000, {1, 2, 3});
    write_track(path("microphone-track.resume.wav"), 16000, {4, 5});
    // A FIFO is there and its mode lets the owner read it, yet it is no regular file. A plain
    // blocking open for reading would also wait for a writer, so the refusal must come without
    // hanging.
    ASSERT_EQ(::mkfifo(path("system-track.resume.wav").c_str(), 0600), 0);
    const auto system = file_bytes(path("system-track.wav"));
    const auto take = file_bytes(path("microphone-track.resume.wav"));

    auto resumed = prepare_resumed_meeting(folder());
    ASSERT_FALSE(resumed.ok());
    EXPECT_EQ(resumed.error().message(), "cannot read the earlier track system-track.resume.wav");
    EXPECT_EQ(file_bytes(path("system-track.wav")), system);
    // The microphone's take could be read, but it must not be joined or removed while its partner
    // is unreadable.
    EXPECT_EQ(file_bytes(path("microphone-track.resume.wav")), take);
}

// The bound divides the file size by 4000 bytes a second, which is 32 kbit/s. An hour at 8000
// bytes a second is 28800000 bytes and counts as 7200 s, and 4001 bytes give 1.00025 s, so nothing
// is rounded to whole seconds.
TEST(EncodedRecordingSecondsBound, AllowsForTheLowestBitRateOfA48kHzMp3) {
    EXPECT_EQ(encoded_recording_seconds_bound(0), 0.0);
    // An hour at the export's 64 kbit/s counts as two.
    EXPECT_EQ(encoded_recording_seconds_bound(3600 * 8000), 7200.0);
    EXPECT_EQ(encoded_recording_seconds_bound(4001), 1.00025);
}

}  // namespace
}  // namespace quorvel::host

/*
 * Runs the track merge on small WAV files in a scratch directory and compares the joined samples
 * with values worked out independently. Each test writes a base and a new track, calls
 * merge_resumed_track, which writes the temporary file and then renames it, and reads the output
 * back. The successful merges check padding, the choice of sample rate and resampling. The failing
 * ones check that the output keeps its old bytes, or stays absent, whichever step refused.
 */
#include "lib/audio/track_merge.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>

#include "lib/audio/track_test_support.h"
#include "quorvel/common/testing/scratch_directory.h"

namespace quorvel::host {
namespace {

using common::testing_support::ScratchDirectoryTest;
using testing_support::file_bytes;
using testing_support::samples_after_header;
using testing_support::u32_at;
using testing_support::write_track;
namespace fs = testing_support::fs;

class TrackMerge : public ScratchDirectoryTest {};

// Counts up from `start` and begins again after 20000 samples, so with the starts used here the
// values fit 16 bits: ramp(100000, -10000) runs from -10000 to 9999 five times. A start of 1
// yields no zeros, which keeps padding distinct from the base's samples.
std::vector<int16_t> ramp(size_t n, int start) {
    std::vector<int16_t> samples(n);
    for (size_t i = 0; i < n; ++i) samples[i] = static_cast<int16_t>(start + int(i % 20000));
    return samples;
}

// Builds the expected result of a merge at equal rates: the base, then the gap as zeros, then the
// new samples unchanged.
std::vector<int16_t> join(std::vector<int16_t> a, size_t zeros, const std::vector<int16_t>& b) {
    a.insert(a.end(), zeros, 0);
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(TrackMerge, PadsUpToTheOffsetThenAppendsInPlace) {
    const auto base = ramp(48000, 1);
    const auto added = ramp(1000, -7000);
    struct Case {
        double offset;
        size_t padding;
    };
    // The offset counts from the start of the base, which is 1 s long. At 2.5 s the gap is 120000
    // - 48000 = 72000 samples. An offset inside the base, at its exact end or below zero adds no
    // silence and cuts nothing off the base.
    for (const Case c : {Case{2.5, 72000}, Case{0.5, 0}, Case{1.0, 0}, Case{-1.0, 0}}) {
        SCOPED_TRACE(c.offset);
        // Both tracks are written anew for each case, because the merge before replaced the base
        // with its own output.
        write_track(path("system-track.wav"), 48000, base);
        write_track(path("system-track.resume.wav"), 48000, added);
        ASSERT_TRUE(merge_resumed_track(path("system-track.wav"), path("system-track.resume.wav"),
                                        path("system-track.wav"), c.offset)
                        .ok());
        const auto bytes = file_bytes(path("system-track.wav"));
        // In the 44-byte WAV header, offset 24 holds the sample rate and offset 40 the byte count
        // of the data. The merge first writes a count of 0 and goes back to fill it in, so this
        // also checks the second header write.
        EXPECT_EQ(u32_at(bytes, 24), 48000u);
        EXPECT_EQ(u32_at(bytes, 40), bytes.size() - 44);
        EXPECT_EQ(samples_after_header(bytes), join(base, c.padding, added));
        EXPECT_FALSE(fs::exists(path("system-track.combining")));
    }
}

TEST_F(TrackMerge, MissingBaseTakesTheNewRate) {
    const auto added = ramp(300, 5);
    // A link (to nowhere, or to a track outside the meeting) or a FIFO in the
    // track's place holds nothing of the meeting's, like an absent file.
    fs::create_symlink(path("nowhere.wav"), path("dangling.wav"));
    // The linked track differs from the new one in rate and samples, so following the link would
    // show up as 48000 in the header and three samples of 5 at the front.
    write_track(path("outside.wav"), 48000, {5, 5, 5});
    fs::create_symlink(path("outside.wav"), path("link.wav"));
    // Nothing ever writes to this FIFO, so opening it for reading in blocking mode would hang the
    // test.
    ASSERT_EQ(::mkfifo(path("fifo.wav").c_str(), 0600), 0);
    for (const std::optional<std::string>& base :
         {std::optional<std::string>(), std::optional<std::string>(path("absent.wav")),
          std::optional<std::string>(path("dangling.wav")),
          std::optional<std::string>(path("link.wav")),
          std::optional<std::string>(path("fifo.wav"))}) {
        SCOPED_TRACE(base.value_or("none"));
        write_track(path("new.wav"), 44100, added);
        // With no base the offset is measured at the new track's rate: 0.1 s x 44100 gives 4410
        // samples of silence.
        ASSERT_TRUE(merge_resumed_track(base, path("new.wav"), path("out.wav"), 0.1).ok());
        const auto bytes = file_bytes(path("out.wav"));
        EXPECT_EQ(u32_at(bytes, 24), 44100u);
        EXPECT_EQ(samples_after_header(bytes), join({}, 4410, added));
    }
}

// A base that is there but cannot be opened is never taken for an empty
// one: the merge fails and the output keeps what it held.
TEST_F(TrackMerge, BaseThatIsThereButCannotBeOpenedFailsTheMerge) {
    write_track(path("new.wav"), 48000, {4});
    // A folder is the one non-regular file that is_missing does not count as absent, so it reaches
    // the error path.
    fs::create_directory(path("directory.wav"));
    write_track(path("out.wav"), 48000, {7, 7});
    const auto before = file_bytes(path("out.wav"));
    const common::Status merged =
        merge_resumed_track(path("directory.wav"), path("new.wav"), path("out.wav"), 0.0);
    ASSERT_FALSE(merged.ok());
    // The message carries the file name without its folder.
    EXPECT_EQ(merged.error().message(), "cannot read the earlier track directory.wav");
    EXPECT_EQ(file_bytes(path("out.wav")), before);
    EXPECT_FALSE(fs::exists(path("out.combining")));
}

TEST_F(TrackMerge, NewTrackIsResampledToTheBaseRate) {
    std::vector<int16_t> added(441);
    for (size_t i = 0; i < added.size(); ++i) added[i] = static_cast<int16_t>(i * 10);
    write_track(path("base.wav"), 48000, {9, 9});
    write_track(path("new.wav"), 44100, added);
    ASSERT_TRUE(merge_resumed_track(path("base.wav"), path("new.wav"), path("out.wav"), 0.0).ok());
    const auto out = samples_after_header(file_bytes(path("out.wav")));
    // 441 samples at 44.1 kHz last 10 ms, which is 480 samples at 48 kHz. They follow the base's
    // two samples, hence the 2 added to the indices below.
    ASSERT_EQ(out.size(), 2u + 480u);
    EXPECT_EQ(out[2], 0);
    // Sample l sits at 44100 l / 48000 in the new track.
    for (size_t l : {1, 100, 479}) {
        const double p = 44100.0 * l / 48000.0;
        // For l = 100, p is 91.875: the value lies between 910 and 920 at 918.75, and the
        // conversion to 16 bits truncates it to 918.
        const auto k = static_cast<size_t>(p);
        float a = added[k];
        if (k + 1 < added.size()) a = a + (added[k + 1] - a) * static_cast<float>(p - k);
        EXPECT_EQ(out[2 + l], static_cast<int16_t>(a)) << l;
    }
    // Sample 479 sits at p = 440.08, past the last input sample, which has no successor to
    // interpolate towards, so its value 4400 is held.
    EXPECT_EQ(out.back(), static_cast<int16_t>(4400));
}

// Past the reader's window the resampled values must still follow the
// formula; 16 kHz to 48 kHz triples every sample.
TEST_F(TrackMerge, LongResampleCrossesWindows) {
    const auto added = ramp(100000, -10000);
    write_track(path("base.wav"), 48000, {1});
    write_track(path("new.wav"), 16000, added);
    ASSERT_TRUE(merge_resumed_track(path("base.wav"), path("new.wav"), path("out.wav"), 0.0).ok());
    const auto out = samples_after_header(file_bytes(path("out.wav")));
    ASSERT_EQ(out.size(), 1u + 3 * added.size());
    for (size_t l = 0; l < 3 * added.size(); ++l) {
        // Multiplies before dividing, as append_resampled does. Another order could round p
        // differently and shift a truncated result by one.
        const double p = 16000.0 * static_cast<double>(l) / 48000.0;
        const auto k = static_cast<size_t>(p);
        float a = added[k];
        if (k + 1 < added.size()) a = a + (added[k + 1] - a) * static_cast<float>(p - k);
        ASSERT_EQ(out[1 + l], static_cast<int16_t>(a)) << l;
    }
}

TEST_F(TrackMerge, FailedWriteLeavesTheOutputUntouched) {
    write_track(path("system-track.wav"), 48000, {1, 2, 3});
    write_track(path("new.wav"), 48000, {4});
    const auto before = file_bytes(path("system-track.wav"));
    // The temporary file cannot be created where a folder has its name.
    fs::create_directory(path("system-track.combining"));
    EXPECT_FALSE(merge_resumed_track(path("system-track.wav"), path("new.wav"),
                                     path("system-track.wav"), 1.0)
                     .ok());
    EXPECT_EQ(file_bytes(path("system-track.wav")), before);
    // Only the last extension is replaced. The path is worked out as text, so the folder need not
    // exist.
    EXPECT_EQ(merge_temporary_path("/m/system-track.wav"), "/m/system-track.combining");

    // A new track that cannot be opened fails the merge before a temporary file is created, even
    // when there is no base.
    EXPECT_FALSE(merge_resumed_track(std::nullopt, path("missing.wav"), path("out.wav"), 0).ok());
    EXPECT_FALSE(fs::exists(path("out.wav")));
}

TEST_F(TrackMerge, GapBeyondATrackIsRefusedBeforeAnyOfItIsWritten) {
    write_track(path("new.wav"), 48000, {4});
    // A damaged earlier transcript can set an offset like these.
    for (const double offset : {44740.0, 1e12, 1e300}) {
        SCOPED_TRACE(offset);
        auto merged = merge_resumed_track(std::nullopt, path("new.wav"), path("out.wav"), offset);
        ASSERT_FALSE(merged.ok());
        EXPECT_EQ(merged.error().chain_text(),
                  "silence before the resumed take would hold 4294967296 bytes or more");
        EXPECT_FALSE(fs::exists(path("out.wav")));
        EXPECT_FALSE(fs::exists(path("out.combining")));
    }
}

}  // namespace
}  // namespace quorvel::host

/*
 * Drives TrackWriter against real files in a scratch directory and checks the resulting bytes,
 * header fields and loss counters. The tests cover a normal recording with repeated finishes,
 * failures at creation, poisoning by exception, and writes cut short by a file-size limit. Sample
 * blocks come from ramp, whose rising values make a misplaced, repeated or overwritten block show
 * up in the comparison.
 */
#include "lib/audio/track_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "lib/audio/track_test_support.h"
#include "lib/audio/wav_track.h"
#include "quorvel/common/testing/scoped_file_size_limit.h"
#include "quorvel/common/testing/scratch_directory.h"

namespace quorvel::host {
namespace {

using common::testing_support::ScopedFileSizeLimit;
using common::testing_support::ScratchDirectoryTest;
using testing_support::file_bytes;
using testing_support::samples_after_header;
using testing_support::u32_at;

class TrackWriterFile : public ScratchDirectoryTest {};

std::vector<int16_t> ramp(size_t n, int16_t start = 0) {
    std::vector<int16_t> samples(n);
    for (size_t i = 0; i < n; ++i) samples[i] = static_cast<int16_t>(start + i);
    return samples;
}

// The ASSERT macros return from this helper only, so the calling test runs on after a failure
// here. The lock is released on return, which lets finish_track take it next.
void append(TrackWriter& writer, const std::vector<int16_t>& samples) {
    TrackWriterLock lock = writer.lock();
    ASSERT_FALSE(lock.poisoned());
    ASSERT_TRUE(writer.append_samples(samples).ok());
}

TEST_F(TrackWriterFile, CreateAppendFinishAndFinishAgain) {
    const std::string file = path("microphone-track.wav");
    auto writer = create_track(file, 44100.0);
    ASSERT_TRUE(writer.ok());
    EXPECT_EQ(file_bytes(file).size(), 44u);
    auto fresh = read_wav_track(file);
    ASSERT_TRUE(fresh.ok());
    EXPECT_TRUE(fresh->pcmBytes.empty());
    EXPECT_EQ(fresh->sampleRate, 44100.0);

    std::vector<int16_t> all;
    for (int16_t block = 0; block < 3; ++block) {
        const auto samples = ramp(480, static_cast<int16_t>(block * 1000));
        append(**writer, samples);
        all.insert(all.end(), samples.begin(), samples.end());
    }
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(finish_track(**writer, "microphone writer lock was poisoned").ok());
        const auto bytes = file_bytes(file);
        // Three blocks of 480 samples are 2880 bytes, and the RIFF size adds the 36 header bytes
        // that come after that field: 2916.
        EXPECT_EQ(u32_at(bytes, 4), 2916u);
        EXPECT_EQ(u32_at(bytes, 40), 2880u);
        EXPECT_EQ(samples_after_header(bytes), all);
    }

    // Blocks after a finish go after the samples, not over them.
    const auto late = ramp(10, -5);
    append(**writer, late);
    ASSERT_TRUE(finish_track(**writer, "microphone writer lock was poisoned").ok());
    all.insert(all.end(), late.begin(), late.end());
    const auto bytes = file_bytes(file);
    // Ten more samples add 20 bytes to the 2880.
    EXPECT_EQ(u32_at(bytes, 40), 2900u);
    EXPECT_EQ(samples_after_header(bytes), all);
}

TEST_F(TrackWriterFile, CreateFailuresAreTheIoError) {
    auto missing_dir = create_track(path("no/such/dir.wav"), 48000.0);
    ASSERT_FALSE(missing_dir.ok());
    EXPECT_THAT(missing_dir.error().message(), ::testing::HasSubstr("No such file"));

    // A header that does not fit: the file-size limit stops it after 10 bytes.
    ScopedFileSizeLimit limit(10);
    ASSERT_TRUE(limit.in_place());
    auto no_room = create_track(path("limited.wav"), 48000.0);
    limit.restore();
    ASSERT_FALSE(no_room.ok());
    EXPECT_THAT(no_room.error().message(), ::testing::HasSubstr("File too large"));
}

TEST_F(TrackWriterFile, HolderLeavingByExceptionPoisonsTheWriter) {
    auto writer = create_track(path("system-track.wav"), 48000.0);
    ASSERT_TRUE(writer.ok());
    EXPECT_THROW(
        {
            TrackWriterLock lock = (*writer)->lock();
            throw std::runtime_error("holder failed");
        },
        std::runtime_error);
    // The temporary lock ends with this statement; held any longer, it would deadlock
    // finish_track, which locks the same mutex.
    EXPECT_TRUE((*writer)->lock().poisoned());
    const auto status = finish_track(**writer, "system writer lock was poisoned");
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().chain_text(), "system writer lock was poisoned");
}

// A file size limit makes the kernel accept only part of a block; the
// track must not keep that part, must count the block as failed, and must
// place the next block that can be written at its time, after silence.
TEST_F(TrackWriterFile, WriteFailingPartWayLeavesWholeBlocksAndAGapInPlace) {
    const std::string file = path("t.wav");
    auto writer = create_track(file, 48000.0);
    ASSERT_TRUE(writer.ok());
    append(**writer, ramp(100));

    ScopedFileSizeLimit limit(44 + 200 + 300);  // room for 150 of the next 400 samples
    ASSERT_TRUE(limit.in_place());
    const auto append_limited = [&](const std::vector<int16_t>& samples) {
        TrackWriterLock lock = (*writer)->lock();
        return (*writer)->append_samples(samples);
    };
    // The first 100 samples end at byte 244. Of these 800 bytes 300 fit below the limit of 544;
    // the next write fails, and the file is cut back to 244.
    const common::Status part_way = append_limited(ramp(400, 1000));
    // This block would start at 44 + 200 + 800 = 1044, beyond the limit, so not one byte is
    // written and no cut is needed.
    const common::Status none = append_limited(ramp(50, 2000));
    limit.restore();

    EXPECT_FALSE(part_way.ok());
    EXPECT_FALSE(none.ok());
    EXPECT_EQ((*writer)->dataBytes(), 200u);
    EXPECT_EQ(file_bytes(file).size(), 244u);
    EXPECT_EQ(track_write_loss(**writer).failedSamples, 450u);
    EXPECT_EQ(track_write_loss(**writer).unwrittenSamples, 450u);

    // These three samples land at 44 + 200 + 900 = 1144, and the 900 skipped bytes read as zeros.
    const auto next = ramp(3, 7);
    append(**writer, next);
    ASSERT_TRUE(finish_track(**writer, "x").ok());
    auto expected = ramp(100);
    expected.resize(100 + 450, 0);
    expected.insert(expected.end(), next.begin(), next.end());
    const auto bytes = file_bytes(file);
    // 100 + 450 + 3 samples make 1106 bytes.
    EXPECT_EQ(u32_at(bytes, 40), expected.size() * 2);
    EXPECT_EQ(samples_after_header(bytes), expected);
    // The failed count is a running total, while the unwritten count drops to 0 once the gap is
    // part of the track.
    EXPECT_EQ(track_write_loss(**writer).failedSamples, 450u);
    EXPECT_EQ(track_write_loss(**writer).unwrittenSamples, 0u);
}

}  // namespace
}  // namespace quorvel::host

/*
 * Checks that a recorded join can be completed from any point at which it may have stopped, and
 * that a record which cannot be completed leaves the take's tracks alone. The fixture lays out a
 * folder in the middle of a join, with old files, pending results and take tracks, and a matching
 * record. Tests then alter the files or the record, run complete_recorded_take_join and compare
 * contents byte by byte. The audio files are only filler bytes, since completion looks at names
 * and sizes and never at the sound.
 */
#include "lib/resume/take_join_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/audio/track_test_support.h"
#include "quorvel/common/testing/scratch_directory.h"

namespace quorvel::host {
namespace {

using common::testing_support::ScratchDirectoryTest;
using testing_support::file_bytes;
using testing_support::write_bytes;
namespace fs = testing_support::fs;

std::vector<uint8_t> filled(size_t size, uint8_t value) {
    return std::vector<uint8_t>(size, value);
}

class TakeJoinRecordTest : public ScratchDirectoryTest {
protected:
    std::string folder() const { return dir_.string(); }

    // A join whose three results differ in size from the files they
    // replace, as a joined track always outgrows the one it extends.
    void write_join_under_way() {
        // Each file has its own fill byte, so a result renamed over the wrong target shows up in
        // the contents and not only in the size.
        write_bytes(path("system-track.wav"), filled(10, 1));
        write_bytes(path("microphone-track.wav"), filled(11, 2));
        write_bytes(path("recording.mp3"), filled(12, 3));
        write_bytes(path("system-track.combining"), filled(20, 4));
        write_bytes(path("microphone-track.combining"), filled(21, 5));
        write_bytes(path("recording.resume.mp3"), filled(22, 6));
        write_bytes(path("system-track.resume.wav"), filled(5, 7));
        write_bytes(path("microphone-track.resume.wav"), filled(5, 8));
    }

    // The sizes 20, 21 and 22 must match the pending files written by write_join_under_way, or
    // completion would report the results as lost.
    static TakeJoinRecord join_record() {
        return TakeJoinRecord{
            .placements = {{"system-track.combining", "system-track.wav", 20},
                           {"microphone-track.combining", "microphone-track.wav", 21},
                           {"recording.resume.mp3", "recording.mp3", 22}},
            .removals = {"system-track.resume.wav", "microphone-track.resume.wav"},
        };
    }

    // Holds after the first completion and after any repeated one: the three targets have the new
    // contents, and no temporary file, take track or record is left.
    void expect_join_completed() {
        EXPECT_EQ(file_bytes(path("system-track.wav")), filled(20, 4));
        EXPECT_EQ(file_bytes(path("microphone-track.wav")), filled(21, 5));
        EXPECT_EQ(file_bytes(path("recording.mp3")), filled(22, 6));
        for (const char* gone :
             {"system-track.combining", "microphone-track.combining", "recording.resume.mp3",
              "system-track.resume.wav", "microphone-track.resume.wav", TAKE_JOIN_RECORD_NAME})
            EXPECT_FALSE(fs::exists(path(gone))) << gone;
    }
};

TEST_F(TakeJoinRecordTest, WrittenRecordReadsBackAndAFolderWithoutOneHasNone) {
    auto none = read_take_join_record(folder());
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
    // Completing a folder that has no record is a success, so callers need not look for one first.
    ASSERT_TRUE(complete_recorded_take_join(folder()).ok());

    ASSERT_TRUE(write_take_join_record(folder(), join_record()).ok());
    auto read = read_take_join_record(folder());
    ASSERT_TRUE(read.ok()) << read.error().chain_text();
    // The outer result says whether reading worked, the inner optional whether there was a record,
    // so both are checked before the double dereference.
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ(**read, join_record());
}

// Completion goes on from wherever an earlier one stopped: after any number
// of the renames and deletions, the folder ends the same.
TEST_F(TakeJoinRecordTest, CompletionFinishesTheStepFromAnyPointOnce) {
    const TakeJoinRecord record = join_record();
    // Three renames and two deletions give the counts 0 to 5, six rounds in all. With done at 4,
    // the renames are finished and system-track.resume.wav is gone, while
    // microphone-track.resume.wav is still to be deleted.
    for (size_t done = 0; done <= record.placements.size() + record.removals.size(); ++done) {
        SCOPED_TRACE(done);
        // The round before used up the temporary files and take tracks, so the whole layout is
        // written again.
        write_join_under_way();
        for (size_t i = 0; i < done; ++i) {
            if (i < record.placements.size()) {
                fs::rename(path(record.placements[i].from), path(record.placements[i].to));
            } else {
                // After the three placements, index 3 stands for the first removal and index 4 for
                // the second.
                fs::remove(path(record.removals[i - record.placements.size()]));
            }
        }
        // The steps above were done by hand and the record is written after them, which gives the
        // folder an interrupted completion would leave: some steps done and the record still
        // there.
        ASSERT_TRUE(write_take_join_record(folder(), record).ok());
        const common::Status completed = complete_recorded_take_join(folder());
        ASSERT_TRUE(completed.ok()) << completed.error().chain_text();
        expect_join_completed();
        // A second completion finds nothing to do.
        ASSERT_TRUE(complete_recorded_take_join(folder()).ok());
        expect_join_completed();
    }
}

// A result that is neither pending nor in place, or a record that is not a
// join's, stops the completion before it deletes the take's tracks.
TEST_F(TakeJoinRecordTest, RecordThatCannotBeCompletedKeepsTheTakesTracks) {
    struct Case {
        std::string name;
        std::string record;  // empty: the join's own record
        std::string removed;
    };
    // The first case fails while placing files, the others while the record is read, before any
    // file is touched. In the fourth the source is a join's own file but its target is not, so the
    // pair as a whole must be refused.
    const std::vector<Case> cases = {
        {"a result removed", "", "microphone-track.combining"},
        {"not JSON", "{\"step\":", ""},
        {"another step", R"({"step":"other","placements":[],"removals":[]})", ""},
        {"a file no join replaces",
         R"({"step":"joinResumedTake","placements":[{"from":"recording.resume.mp3",)"
         R"("to":"metadata.json","bytes":22}],"removals":[]})",
         ""},
        {"a file no join deletes",
         R"({"step":"joinResumedTake","placements":[],"removals":["transcript.jsonl"]})", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_join_under_way();
        if (!c.removed.empty()) fs::remove(path(c.removed));
        if (c.record.empty()) {
            ASSERT_TRUE(write_take_join_record(folder(), join_record()).ok());
        } else {
            // Written as raw bytes, because write_take_join_record could not produce a broken text
            // or another step's name.
            write_bytes(path(TAKE_JOIN_RECORD_NAME), {c.record.begin(), c.record.end()});
        }
        EXPECT_FALSE(complete_recorded_take_join(folder()).ok());
        EXPECT_TRUE(fs::exists(path(TAKE_JOIN_RECORD_NAME)));
        // The system track is not checked, because in the first case its rename comes before the
        // missing microphone result and has already succeeded. The microphone track must still
        // hold its old 11 bytes in every case.
        EXPECT_EQ(file_bytes(path("microphone-track.wav")), filled(11, 2));
        EXPECT_EQ(file_bytes(path("system-track.resume.wav")), filled(5, 7));
        EXPECT_EQ(file_bytes(path("microphone-track.resume.wav")), filled(5, 8));
        // The record outlives the failed completion, as checked above, so it is removed here to
        // start the next case without one.
        fs::remove(path(TAKE_JOIN_RECORD_NAME));
    }
}

}  // namespace
}  // namespace quorvel::host

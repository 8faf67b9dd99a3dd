/*
 * Pins which file names count as leftovers, through a table that needs no files on disk. Accepted
 * names cover the three forms a step can leave, and the refused ones sit close to them, since a
 * wrong match would delete a file that has to stay.
 */
#include "lib/meeting/stale_step_files.h"

#include <gtest/gtest.h>

namespace quorvel::host {
namespace {

TEST(StaleStepFiles, OnlyWhatTheHostsOwnStepsLeaveIsStale) {
    struct Case {
        const char* name;
        bool stale;
    };
    // The double dot in "..take-join.json" is right: the replaced file's own name starts with a
    // dot and the temporary adds another. Among the refused names are an upper-case UUID, one that
    // is a digit short, and a missing leading dot.
    const Case cases[] = {
        {".metadata.json.0123abcd-0123-4567-89ab-0123456789ab.tmp", true},
        {".transcript.jsonl.ffffffff-ffff-4fff-8fff-ffffffffffff.tmp", true},
        {".recording.mp3.0123abcd-0123-4567-89ab-0123456789ab.tmp", true},
        {"..take-join.json.0123abcd-0123-4567-89ab-0123456789ab.tmp", true},
        {"system-track.combining", true},
        {"capture-temp.combining", true},
        {"microphone-track.echo-free.writing", true},
        {"microphone-track.resume.echo-free.wav", true},
        {"recording.mp3.partial-4242", true},
        {"resume-base.wav.partial-1", true},
        // The application's files, and names that only look alike.
        {".note.md.0123abcd-0123-4567-89ab-0123456789ab.tmp", false},
        {".metadata.json.0123ABCD-0123-4567-89ab-0123456789ab.tmp", false},
        {".metadata.json.0123abcd-0123-4567-89ab-0123456789a.tmp", false},
        {"metadata.json.0123abcd-0123-4567-89ab-0123456789ab.tmp", false},
        {"recording.mp3.partial-", false},
        {"recording.mp3.partial-12x", false},
        {"note.md.partial-12", false},
        {"system-track.wav", false},
        {"system-track.resume.wav", false},
        {"metadata.json", false},
        // A join's record is settled by its completion, never swept.
        {".take-join.json", false},
        {".tmp", false},
    };
    // The name is printed on failure, as the loop gives no other hint which row failed.
    for (const Case& c : cases) EXPECT_EQ(is_stale_step_file_name(c.name), c.stale) << c.name;
}

}  // namespace
}  // namespace quorvel::host

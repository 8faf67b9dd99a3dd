/*
 * Checks the exact bytes of a written transcript and the error text of a failed write, using real
 * files in a scratch directory.
 */
#include "lib/meeting/transcript_file.h"

#include <gtest/gtest.h>

#include <cmath>

#include "lib/meeting/meeting_test_support.h"
#include "quorvel/common/file_write.h"
#include "quorvel/common/testing/scratch_directory.h"

namespace quorvel::host {
namespace {

using common::testing_support::ScratchDirectoryTest;
using testing_support::read_text;
using TranscriptFile = ScratchDirectoryTest;

TEST_F(TranscriptFile, OneCompactLinePerSegmentOverTheOldFile) {
    const std::string file = path("transcript.jsonl");
    // The old content has extra lines, so any of it left behind would show in the comparison
    // below.
    ASSERT_TRUE(common::write_whole_file(file, "a much longer old transcript line\n\n\n").ok());

    TranscriptSegment first;
    first.id = "microphone-0";
    first.sessionID = "s";
    first.startTimeSeconds = 1.0;
    first.endTimeSeconds = 2.5;
    first.text = "Hi \"there\"";
    first.source = "microphone";
    first.speakerId = "you";
    first.speakerLabel = "You";
    TranscriptSegment second;
    second.id = "system-0";
    // JSON has no NaN, so this time must come out as null, while 1e16 comes out in exponent form
    // as 1e+16. The unset optional members are missing from the second line.
    second.startTimeSeconds = std::nan("");
    second.endTimeSeconds = 1e16;
    second.text = "x";
    second.isPreview = true;

    ASSERT_TRUE(write_transcript_jsonl(file, {first, second}).ok());
    EXPECT_EQ(read_text(file),
              "{\"id\":\"microphone-0\",\"sessionID\":\"s\",\"startTimeSeconds\":1.0,"
              "\"endTimeSeconds\":2.5,\"text\":\"Hi \\\"there\\\"\",\"source\":\"microphone\","
              "\"speakerId\":\"you\",\"speakerLabel\":\"You\",\"isPreview\":false}\n"
              "{\"id\":\"system-0\",\"startTimeSeconds\":null,\"endTimeSeconds\":1e+16,"
              "\"text\":\"x\",\"isPreview\":true}\n");

    // An empty list must empty the file, not leave the two lines from before.
    ASSERT_TRUE(write_transcript_jsonl(file, {}).ok());
    EXPECT_EQ(read_text(file), "");
}

// The parent folder does not exist and is not made; error 2 is ENOENT, passed on without added
// context.
TEST_F(TranscriptFile, OpenErrorIsTheSystemsText) {
    auto status = write_transcript_jsonl(path("missing/transcript.jsonl"), {});
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().chain_text(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace quorvel::host

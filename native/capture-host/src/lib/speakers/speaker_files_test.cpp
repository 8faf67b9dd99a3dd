/*
 * Runs the speaker file functions on files in a scratch directory and compares the whole resulting
 * text, so key order, indentation, number forms and line feeds are all pinned. The segment line
 * tests go through write_speaker_segments_jsonl and, to reach a write failure, through
 * append_speaker_segment_lines with a writer that fails on demand. The map tests share
 * STANDARD_MAP: a fresh write with labelling on and completing an unusable file must both give
 * exactly that text. Where a map already holds entries, the expected text is spelled out for each
 * case.
 */
#include "lib/speakers/speaker_files.h"

#include <gtest/gtest.h>

#include <cmath>

#include "lib/meeting/meeting_test_support.h"
#include "quorvel/common/file_write.h"
#include "quorvel/common/testing/scratch_directory.h"

namespace quorvel::host {
namespace {

using common::testing_support::ScratchDirectoryTest;
using testing_support::read_text;
using SpeakerFiles = ScratchDirectoryTest;

// Both entries in the order they are added to an empty map, speaker-1 before you. The text has
// two-space indents, members in byte order and no line feed after the last brace, and it is
// compared exactly, so a change to any of these breaks the tests that use it.
const char* const STANDARD_MAP =
    "{\n"
    "  \"speakers\": [\n"
    "    {\n"
    "      \"label\": \"Speaker\",\n"
    "      \"locked\": false,\n"
    "      \"name\": null,\n"
    "      \"speakerId\": \"speaker-1\"\n"
    "    },\n"
    "    {\n"
    "      \"label\": \"You\",\n"
    "      \"locked\": true,\n"
    "      \"name\": null,\n"
    "      \"speakerId\": \"you\"\n"
    "    }\n"
    "  ]\n"
    "}";

// A null `source` or `speaker` leaves that member as the segment was constructed, which is how the
// tests get a segment lacking one. The id is a fixed filler that does not appear in the expected
// lines.
TranscriptSegment labelled(double start, double end, const char* source, const char* speaker) {
    TranscriptSegment segment;
    segment.id = "x";
    segment.startTimeSeconds = start;
    segment.endTimeSeconds = end;
    if (source) segment.source = source;
    if (speaker) segment.speakerId = speaker;
    return segment;
}

// Takes a fixed number of writes, then fails every later one.
class FailingWriter : public common::ByteWriter {
public:
    explicit FailingWriter(int writes_allowed) : writes_left_(writes_allowed) {}
    common::Result<size_t> write_some(std::span<const char> bytes) override {
        // The count is of calls, not bytes, and is compared before it is lowered: with 1 allowed,
        // the first call sees 1 and passes, the second sees 0 and fails.
        if (writes_left_-- <= 0) return common::Error("No space left on device (os error 28)");
        // Takes the whole span at once, so a caller never has to deal with a partial write here.
        taken_.append(bytes.data(), bytes.size());
        return bytes.size();
    }
    // Public so that a test can look at what was accepted before the failure.
    std::string taken_;

private:
    int writes_left_;
};

TEST_F(SpeakerFiles, SegmentLinesSkipUnlabelledSegments) {
    const std::string file = path("speaker-segments.jsonl");
    // Gives the file earlier content, so the exact comparison below also shows that nothing of it
    // survives.
    ASSERT_TRUE(common::write_whole_file(file, "old line that is longer than the new\n").ok());
    // Of the four segments the second lacks a speaker and the third a source, so only the first
    // and last give lines. A NaN end time is no reason to skip a segment.
    ASSERT_TRUE(
        write_speaker_segments_jsonl(
            file, {labelled(1.0, 2.5, "microphone", "you"), labelled(2.0, 3.0, "system", nullptr),
                   labelled(2.0, 3.0, nullptr, "you"),
                   labelled(3.0, std::nan(""), "system", "speaker-1")})
            .ok());
    // Times keep a fraction even when whole (1.0, 3.0) while the confidence is the integer 1. JSON
    // has no NaN, so that end time becomes null and its key stays.
    EXPECT_EQ(read_text(file),
              "{\"confidence\":1,\"endTimeSeconds\":2.5,\"provider\":\"source-only\","
              "\"source\":\"microphone\",\"speakerId\":\"you\",\"startTimeSeconds\":1.0}\n"
              "{\"confidence\":1,\"endTimeSeconds\":null,\"provider\":\"source-only\","
              "\"source\":\"system\",\"speakerId\":\"speaker-1\",\"startTimeSeconds\":3.0}\n");

    // With no lines to write, the two from before must still go: the file is emptied, not left
    // alone.
    ASSERT_TRUE(write_speaker_segments_jsonl(file, {}).ok());
    EXPECT_EQ(read_text(file), "");
}

TEST_F(SpeakerFiles, WriteErrorsEndTheLinesAndKeepWhatWasWritten) {
    // One write is allowed for three segments, so the failure falls on the second line. The first
    // must remain complete with its line feed, which also shows that a line and its line feed
    // reach the writer in a single call.
    FailingWriter writer(1);
    auto status = append_speaker_segment_lines(
        writer, {labelled(0.0, 1.0, "system", "speaker-1"), labelled(1.0, 2.0, "system", "a"),
                 labelled(2.0, 3.0, "system", "b")});
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().chain_text(), "No space left on device (os error 28)");
    EXPECT_EQ(writer.taken_,
              "{\"confidence\":1,\"endTimeSeconds\":1.0,\"provider\":\"source-only\","
              "\"source\":\"system\",\"speakerId\":\"speaker-1\",\"startTimeSeconds\":0.0}\n");

    // The empty list has no line that could fail, so this error comes from creating the file in a
    // directory that does not exist. The text is the bare system message with nothing put before
    // it.
    auto unopenable = write_speaker_segments_jsonl(path("missing/s.jsonl"), {});
    ASSERT_FALSE(unopenable.ok());
    EXPECT_EQ(unopenable.error().chain_text(), "No such file or directory (os error 2)");
    EXPECT_FALSE(write_speaker_map(path("missing/m.json"), false).ok());
    // A map that cannot be read counts as empty and is no error in itself; what fails here is
    // writing the completed map.
    EXPECT_FALSE(ensure_speaker_map_entries(path("missing/m.json")).ok());
}

TEST_F(SpeakerFiles, SpeakerMapWithAndWithoutLabelling) {
    const std::string file = path("speaker-map.json");
    ASSERT_TRUE(write_speaker_map(file, false).ok());
    EXPECT_EQ(read_text(file), STANDARD_MAP);
    // Writing over the map from the step above shows that the two entries are dropped rather than
    // merged, leaving an empty array on one line.
    ASSERT_TRUE(write_speaker_map(file, true).ok());
    EXPECT_EQ(read_text(file), "{\n  \"speakers\": []\n}");
}

TEST_F(SpeakerFiles, EnsuringEntriesStartsAfreshFromAnUnusableMap) {
    // Each text is unusable for a different reason: no JSON at all, `speakers` not an array, text
    // after the document, a top level that is not an object, no `speakers` member, and a byte that
    // is not valid UTF-8. Members beside the fault, such as "x" and "dropped", are lost with the
    // rest.
    const char* const unusable[] = {
        nullptr,  // missing
        "not json",
        R"({"speakers": {}})",
        R"({"speakers": [], "x": 1} trailing)",
        R"([{"speakerId": "you"}])",
        R"({"other": [], "dropped": true})",
        "{\"speakers\": [], \"bad\": \"\xFF\"}",
    };
    for (const char* content : unusable) {
        const std::string file = path("speaker-map.json");
        // Clears the result of the case before, so each one starts without a file. When there is
        // none, as on the first pass, remove just returns false.
        std::filesystem::remove(file);
        if (content) {
            ASSERT_TRUE(common::write_whole_file(file, content).ok());
        }
        ASSERT_TRUE(ensure_speaker_map_entries(file).ok());
        EXPECT_EQ(read_text(file), STANDARD_MAP) << (content ? content : "missing");
    }
}

TEST_F(SpeakerFiles, EnsuringEntriesKeepsEverythingAndAppendsOnlyWhatIsMissing) {
    struct Case {
        const char* content;
        const char* expected;
    };
    // The first case has its own label and name for you, which must survive, and speaker-1 lands
    // after it because missing entries go to the end. The second shows that an empty array is a
    // usable map, so "custom" stays, unlike in the unusable maps above. In the third, "you" stands
    // under "id" rather than "speakerId" and so does not count, while 2.0 keeps its fraction. Kept
    // objects are also rewritten with their members in byte order.
    const Case cases[] = {
        {R"({"speakers": [{"speakerId": "you", "name": "Guest", "locked": true, "label": "Me"}]})",
         "{\n"
         "  \"speakers\": [\n"
         "    {\n"
         "      \"label\": \"Me\",\n"
         "      \"locked\": true,\n"
         "      \"name\": \"Guest\",\n"
         "      \"speakerId\": \"you\"\n"
         "    },\n"
         "    {\n"
         "      \"label\": \"Speaker\",\n"
         "      \"locked\": false,\n"
         "      \"name\": null,\n"
         "      \"speakerId\": \"speaker-1\"\n"
         "    }\n"
         "  ]\n"
         "}"},
        {R"({"speakers": [], "custom": 1})",
         "{\n"
         "  \"custom\": 1,\n"
         "  \"speakers\": [\n"
         "    {\n"
         "      \"label\": \"Speaker\",\n"
         "      \"locked\": false,\n"
         "      \"name\": null,\n"
         "      \"speakerId\": \"speaker-1\"\n"
         "    },\n"
         "    {\n"
         "      \"label\": \"You\",\n"
         "      \"locked\": true,\n"
         "      \"name\": null,\n"
         "      \"speakerId\": \"you\"\n"
         "    }\n"
         "  ]\n"
         "}"},
        // Elements that are not objects, or whose id is not a string, match nothing.
        {R"({"speakers": [3, {"speakerId": 1}, {"speakerId": "speaker-1", "z": [], "a": 2.0},
             {"id": "you"}]})",
         "{\n"
         "  \"speakers\": [\n"
         "    3,\n"
         "    {\n"
         "      \"speakerId\": 1\n"
         "    },\n"
         "    {\n"
         "      \"a\": 2.0,\n"
         "      \"speakerId\": \"speaker-1\",\n"
         "      \"z\": []\n"
         "    },\n"
         "    {\n"
         "      \"id\": \"you\"\n"
         "    },\n"
         "    {\n"
         "      \"label\": \"You\",\n"
         "      \"locked\": true,\n"
         "      \"name\": null,\n"
         "      \"speakerId\": \"you\"\n"
         "    }\n"
         "  ]\n"
         "}"},
    };
    for (const Case& c : cases) {
        const std::string file = path("speaker-map.json");
        ASSERT_TRUE(common::write_whole_file(file, c.content).ok());
        ASSERT_TRUE(ensure_speaker_map_entries(file).ok());
        EXPECT_EQ(read_text(file), c.expected) << c.content;
        // A second pass finds both entries and changes nothing.
        ASSERT_TRUE(ensure_speaker_map_entries(file).ok());
        EXPECT_EQ(read_text(file), c.expected) << c.content;
    }
}

}  // namespace
}  // namespace quorvel::host

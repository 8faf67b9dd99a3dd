/*
 * Checks how meeting folders are named, chosen and filled, against a real file system in a scratch
 * directory. Tests of folder creation point HOME at that directory, because the meetings root is
 * derived from it on each call. Creation picks the first usable name and then runs the same
 * preparation that other tests call directly on a folder of their own. Expected contents are
 * compared byte for byte, and errors by their full text.
 */
#include "lib/meeting/meeting_directory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lib/meeting/meeting_test_support.h"
#include "quorvel/common/file_write.h"
#include "quorvel/common/testing/scoped_environment_variable.h"
#include "quorvel/common/testing/scratch_directory.h"

namespace quorvel::host {
namespace {

using common::testing_support::ScopedEnvironmentVariable;
using common::testing_support::ScratchDirectoryTest;

namespace fs = std::filesystem;
using testing_support::read_text;

// What preparation writes for title "A" and start "S": keys in alphabetical order, two spaces of
// indent and no newline at the end. The start is stored as given, so it need not be a real time
// here.
const char* const INITIAL_METADATA_A_S =
    "{\n"
    "  \"artifactNames\": [\n"
    "    \"note.md\",\n"
    "    \"recording.mp3\",\n"
    "    \"transcript.jsonl\",\n"
    "    \"stt-chunks.jsonl\",\n"
    "    \"speaker-segments.jsonl\",\n"
    "    \"speaker-map.json\",\n"
    "    \"metadata.json\"\n"
    "  ],\n"
    "  \"recordingExported\": false,\n"
    "  \"startedAt\": \"S\",\n"
    "  \"title\": \"A\",\n"
    "  \"transcriptSegmentCount\": 0\n"
    "}";

using MeetingDirectory = ScratchDirectoryTest;

TEST_F(MeetingDirectory, PathsAndBundle) {
    const ArtifactPaths paths = build_artifact_paths("/m/x");
    EXPECT_EQ(paths,
              (ArtifactPaths{"/m/x", "/m/x/note.md", "/m/x/recording.mp3", "/m/x/transcript.jsonl",
                             "/m/x/stt-chunks.jsonl", "/m/x/speaker-segments.jsonl",
                             "/m/x/speaker-map.json", "/m/x/metadata.json", "/m/x/capture-temp.wav",
                             "/m/x/system-track.wav", "/m/x/microphone-track.wav"}));

    // The single byte FF is not valid UTF-8 and becomes the three bytes EF BF BD in each of the
    // bundle's paths.
    const ArtifactBundle bundle = make_artifact_bundle(build_artifact_paths("/m/bad\xFF"));
    EXPECT_EQ(bundle, (ArtifactBundle{"/m/bad\xEF\xBF\xBD", "/m/bad\xEF\xBF\xBD/note.md",
                                      "/m/bad\xEF\xBF\xBD/recording.mp3",
                                      "/m/bad\xEF\xBF\xBD/transcript.jsonl",
                                      "/m/bad\xEF\xBF\xBD/metadata.json"}));
}

TEST_F(MeetingDirectory, PreparedFolderHoldsTheInitialFilesByteForByte) {
    // Neither "new" nor "nested" exists yet, so preparation has to create the parents too.
    const std::string folder = path("new/nested");
    auto paths = prepare_meeting_directory(folder, "A", "S");
    ASSERT_TRUE(paths.ok()) << paths.error().chain_text();
    EXPECT_EQ(*paths, build_artifact_paths(folder));
    EXPECT_EQ(read_text(paths->note), "");
    EXPECT_EQ(read_text(paths->transcript), "");
    EXPECT_EQ(read_text(paths->chunkLedger), "");
    EXPECT_EQ(read_text(paths->speakerSegments), "");
    EXPECT_EQ(read_text(paths->recording), "");
    EXPECT_EQ(read_text(paths->speakerMap), R"({"speakers":[]})");
    EXPECT_EQ(read_text(paths->metadata), INITIAL_METADATA_A_S);
    // The recorders make the tracks.
    EXPECT_FALSE(fs::exists(paths->systemTrack));
    EXPECT_FALSE(fs::exists(paths->microphoneTrack));
    EXPECT_FALSE(fs::exists(paths->captureMix));
}

TEST_F(MeetingDirectory, PreparingAgainKeepsTheNoteAndEmptiesTheRest) {
    const std::string folder = path("m");
    const ArtifactPaths paths = build_artifact_paths(folder);
    fs::create_directories(folder);
    // Every file starts with the same old content, so what each holds afterwards shows whether it
    // was kept or replaced.
    for (const std::string& file :
         {paths.note, paths.transcript, paths.chunkLedger, paths.speakerSegments, paths.speakerMap,
          paths.recording, paths.metadata}) {
        ASSERT_TRUE(common::write_whole_file(file, "old content\n").ok());
    }
    ASSERT_TRUE(prepare_meeting_directory(folder, "A", "S").ok());
    EXPECT_EQ(read_text(paths.note), "old content\n");
    for (const std::string& file :
         {paths.transcript, paths.chunkLedger, paths.speakerSegments, paths.recording}) {
        EXPECT_EQ(read_text(file), "") << file;
    }
    EXPECT_EQ(read_text(paths.speakerMap), R"({"speakers":[]})");
    EXPECT_EQ(read_text(paths.metadata), INITIAL_METADATA_A_S);
}

TEST_F(MeetingDirectory, FolderErrorsAreTheSystemsText) {
    ASSERT_TRUE(common::write_whole_file(path("file"), "").ok());
    // A plain file stands where a parent folder is needed, so creating the directory fails before
    // any meeting file is written.
    auto under_file = prepare_meeting_directory(path("file/m"), "A", "S");
    ASSERT_FALSE(under_file.ok());
    EXPECT_EQ(under_file.error().chain_text(), "Not a directory (os error 20)");

    // A folder whose metadata.json is a directory fails at the last step,
    // after the other files were written.
    fs::create_directories(path("m/metadata.json"));
    auto blocked = prepare_meeting_directory(path("m"), "A", "S");
    ASSERT_FALSE(blocked.ok());
    EXPECT_EQ(blocked.error().chain_text(), "Is a directory (os error 21)");
    // The speaker map is written before the metadata, and an error undoes nothing, so it stays
    // behind.
    EXPECT_EQ(read_text(path("m/speaker-map.json")), R"({"speakers":[]})");
}

TEST_F(MeetingDirectory, NewFolderUnderHomeNamedByStampAndSlug) {
    const ScopedEnvironmentVariable home("HOME", dir_.string());
    const fs::path root = dir_ / "Library" / "Application Support" / "Quorvel" / "meetings";
    EXPECT_EQ(meetings_root_directory(), root.string());

    // The start is converted to UTC for the stamp: 09:08:09 at +02:00 becomes 070809. In the slug,
    // letters are lowered and ": " and "/" each become one hyphen.
    auto first = create_meeting_directory("Weekly Sync: Q3/Q4", "2024-05-06T09:08:09+02:00");
    ASSERT_TRUE(first.ok()) << first.error().chain_text();
    EXPECT_EQ(first->directory, (root / "2024-05-06-070809-weekly-sync-q3-q4").string());
    EXPECT_EQ(read_text(first->speakerMap), R"({"speakers":[]})");

    // The same name again reuses a folder that holds no recording yet and
    // prepares it again.
    ASSERT_TRUE(common::write_whole_file(first->note, "kept").ok());
    ASSERT_TRUE(common::write_whole_file(first->chunkLedger, "line\n").ok());
    // Title and start are spelled differently but give the same folder name: the slug is equal,
    // and a start without an offset is read as UTC.
    auto second = create_meeting_directory("weekly sync q3 q4", "2024-05-06 07:08:09");
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second->directory, first->directory);
    // The note survives the second preparation while the ledger line is gone, so the folder was
    // prepared again and not merely returned.
    EXPECT_EQ(read_text(second->note), "kept");
    EXPECT_EQ(read_text(second->chunkLedger), "");
}

// A second recording with the same title and start (an application that
// passes a calendar event's start and records it twice) gets a folder of its
// own whenever the first one holds any part of a recording.
TEST_F(MeetingDirectory, SameNameAsAFinishedMeetingTakesTheNextFreeSuffix) {
    const ScopedEnvironmentVariable home("HOME", dir_.string());
    const std::string root = meetings_root_directory();
    const std::string name = root + "/2024-05-06-070809-standup";
    // A track counts as recorded only when it is larger than its 44-byte WAV header: 44 bytes
    // leave the folder reusable, 46 do not. Only the size is looked at, so the filler letters need
    // not form a real header.
    const std::string header_only(44, 'h');
    const std::string header_and_sample(46, 's');
    struct Case {
        const char* what;
        const char* file;  // written into the existing folder; null: a plain file of that name
        std::string content;
        bool reused;
    };
    const std::vector<Case> cases = {
        {"an empty transcript and recording", "transcript.jsonl", "", true},
        {"a system track without samples", "system-track.wav", header_only, true},
        {"a note of the application's", "note.md", "agenda", true},
        {"a system track with samples", "system-track.wav", header_and_sample, false},
        {"a microphone track with samples", "microphone-track.wav", header_and_sample, false},
        {"a transcript line", "transcript.jsonl", "{}\n", false},
        {"a recording", "recording.mp3", "ID3", false},
        {"a file, not a folder", nullptr, "x", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts without a meetings root. Otherwise a "-2" folder from an earlier case
        // could change which name is free.
        fs::remove_all(root);
        if (c.file) {
            auto earlier = create_meeting_directory("Standup", "2024-05-06T07:08:09Z");
            ASSERT_TRUE(earlier.ok());
            // The case's file must land in the very folder the second call will try first, or the
            // case would prove nothing.
            ASSERT_EQ(earlier->directory, name);
            ASSERT_TRUE(common::write_whole_file(name + "/" + c.file, c.content).ok());
        } else {
            fs::create_directories(root);
            ASSERT_TRUE(common::write_whole_file(name, c.content).ok());
        }
        auto made = create_meeting_directory("Standup", "2024-05-06T07:08:09Z");
        ASSERT_TRUE(made.ok()) << made.error().chain_text();
        EXPECT_EQ(made->directory, c.reused ? name : name + "-2");
        // A folder that was passed over must keep its content. Reused folders are excluded because
        // preparation empties their transcript, and the plain-file case has no folder to look
        // into.
        if (!c.reused && c.file) {
            EXPECT_EQ(read_text(name + "/" + c.file), c.content);
            EXPECT_NE(read_text(name + "/metadata.json"), "<unreadable>");
        }
    }

    // "-2" is taken as well: "-3"; a "-2" that holds nothing yet is reused.
    fs::remove_all(root);
    // The first two names each get a transcript line, the least that marks a folder as holding a
    // recording.
    for (const char* suffix : {"", "-2"}) {
        fs::create_directories(name + suffix);
        ASSERT_TRUE(common::write_whole_file(name + suffix + "/transcript.jsonl", "{}\n").ok());
    }
    auto third = create_meeting_directory("Standup", "2024-05-06T07:08:09Z");
    ASSERT_TRUE(third.ok());
    EXPECT_EQ(third->directory, name + "-3");
    // Emptying this transcript makes "-2" usable again. "-3" holds no recording either, but the
    // search goes upwards and stops at the first match.
    ASSERT_TRUE(common::write_whole_file(name + "-2/transcript.jsonl", "").ok());
    auto reused = create_meeting_directory("Standup", "2024-05-06T07:08:09Z");
    ASSERT_TRUE(reused.ok());
    EXPECT_EQ(reused->directory, name + "-2");
}

// Every file is replaced whole through a temporary file, none of which stays.
TEST_F(MeetingDirectory, PreparingLeavesOnlyTheFolderFiles) {
    const std::string folder = path("m");
    ASSERT_TRUE(prepare_meeting_directory(folder, "A", "S").ok());
    // The second run replaces files that already exist, while the first created them; neither may
    // leave a temporary file.
    ASSERT_TRUE(prepare_meeting_directory(folder, "A", "S").ok());
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted before the comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"metadata.json", "note.md", "recording.mp3",
                                               "speaker-map.json", "speaker-segments.jsonl",
                                               "stt-chunks.jsonl", "transcript.jsonl"}));
}

TEST_F(MeetingDirectory, RootFallsBackToTmpWithoutUsableHome) {
    const std::string tmp_root = "/tmp/Library/Application Support/Quorvel/meetings";
    {
        const ScopedEnvironmentVariable home("HOME", std::nullopt);
        EXPECT_EQ(meetings_root_directory(), tmp_root);
    }
    {
        // A HOME that is set but not valid UTF-8 is treated like a missing one, not repaired.
        const ScopedEnvironmentVariable home("HOME", "/home/bad\xFF");
        EXPECT_EQ(meetings_root_directory(), tmp_root);
    }
    {
        // The trailing slash must not lead to a doubled separator.
        const ScopedEnvironmentVariable home("HOME", "/home/u/");
        EXPECT_EQ(meetings_root_directory(),
                  "/home/u/Library/Application Support/Quorvel/meetings");
    }
}

TEST_F(MeetingDirectory, MeetingsRootThatCannotBeMadeFailsUnchanged) {
    // A plain file named Library blocks the first folder below HOME, so the call fails while
    // making the root, before a meeting name is chosen.
    ASSERT_TRUE(common::write_whole_file(path("Library"), "").ok());
    const ScopedEnvironmentVariable home("HOME", dir_.string());
    auto made = create_meeting_directory("T", "2024-05-06T09:08:09Z");
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().chain_text(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace quorvel::host

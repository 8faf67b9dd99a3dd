#include "lib/meeting/meeting_folder_rollback.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "lib/meeting/meeting_test_support.h"
#include "quorvel/common/file_write.h"
#include "quorvel/common/testing/scratch_directory.h"

namespace quorvel::host {
namespace {

using common::testing_support::ScratchDirectoryTest;
using testing_support::read_text;
namespace fs = std::filesystem;

class MeetingFolderRollbackTest : public ScratchDirectoryTest {
protected:
    std::string folder() const { return path("meeting"); }
    std::string file(const std::string& name) const { return folder() + "/" + name; }

    void write(const std::string& name, const std::string& text) const {
        ASSERT_TRUE(common::write_whole_file(file(name), text).ok()) << name;
    }

    // Every entry of the folder (hidden ones too) with its content.
    std::map<std::string, std::string> contents() const {
        std::map<std::string, std::string> found;
        if (!fs::exists(folder())) return found;
        for (const fs::directory_entry& entry : fs::directory_iterator(folder())) {
            const std::string name = entry.path().filename().string();
            found[name] = entry.is_directory() ? "<folder>" : read_text(entry.path().string());
        }
        return found;
    }

    // What a start does to the folder: replaces the transcript, truncates a
    // track, creates the speaker map and the note, appends to the ledger.
    void start_writes() const {
        ASSERT_TRUE(common::replace_whole_file(file("transcript.jsonl"), "").ok());
        write("system-track.wav", "new track");
        write("speaker-map.json", "{\"speakers\":[]}");
        write("note.md", "");
        std::ofstream(file("stt-chunks.jsonl"), std::ios::app) << "{\"new\":1}\n";
    }

    // Registers the files start_writes() changes.
    void watch(MeetingFolderRollback& rollback) const {
        rollback.remove_if_created(file("note.md"), true);
        ASSERT_TRUE(rollback.set_aside(file("transcript.jsonl")).ok());
        ASSERT_TRUE(rollback.set_aside(file("system-track.wav")).ok());
        ASSERT_TRUE(rollback.set_aside(file("speaker-map.json")).ok());
        rollback.note_length(file("stt-chunks.jsonl"));
    }

    void write_earlier_meeting() const {
        fs::create_directories(folder());
        write("transcript.jsonl", "{\"id\":\"system-0\"}\n");
        write("system-track.wav", "earlier track");
        write("stt-chunks.jsonl", "{\"old\":1}\n");
        write("capture-temp.wav", "mix");
    }
};

TEST_F(MeetingFolderRollbackTest, FailedStartLeavesTheFolderAsItWas) {
    write_earlier_meeting();
    const std::map<std::string, std::string> before = contents();
    {
        common::Result<MeetingFolderRollback> rollback = MeetingFolderRollback::begin(folder());
        ASSERT_TRUE(rollback.ok());
        watch(*rollback);
        start_writes();
        EXPECT_EQ(read_text(file("transcript.jsonl")), "");
    }
    EXPECT_EQ(contents(), before);
}

TEST_F(MeetingFolderRollbackTest, SuccessfulStartKeepsWhatItWroteAndNothingAside) {
    write_earlier_meeting();
    {
        common::Result<MeetingFolderRollback> rollback = MeetingFolderRollback::begin(folder());
        ASSERT_TRUE(rollback.ok());
        watch(*rollback);
        start_writes();
        ASSERT_TRUE(rollback->keep().ok());
    }
    EXPECT_EQ(contents(), (std::map<std::string, std::string>{
                              {"capture-temp.wav", "mix"},
                              {"note.md", ""},
                              {"speaker-map.json", "{\"speakers\":[]}"},
                              {"stt-chunks.jsonl", "{\"old\":1}\n{\"new\":1}\n"},
                              {"system-track.wav", "new track"},
                              {"transcript.jsonl", ""},
                          }));
}

TEST_F(MeetingFolderRollbackTest, FolderTheStartMadeIsRemovedAndANoteWrittenMeanwhileStays) {
    {
        common::Result<MeetingFolderRollback> rollback = MeetingFolderRollback::begin(folder());
        ASSERT_TRUE(rollback.ok());
        fs::create_directories(folder());
        watch(*rollback);
        start_writes();
    }
    EXPECT_FALSE(fs::exists(folder()));

    fs::create_directories(folder());
    {
        common::Result<MeetingFolderRollback> rollback = MeetingFolderRollback::begin(folder());
        ASSERT_TRUE(rollback.ok());
        watch(*rollback);
        start_writes();
        write("note.md", "typed during the start");
    }
    EXPECT_EQ(contents(),
              (std::map<std::string, std::string>{{"note.md", "typed during the start"}}));
}

// A host killed during a start leaves the earlier files set aside; the
// next start into the folder puts them back before it looks at anything,
// and drops what a successful start had left on its way out.
TEST_F(MeetingFolderRollbackTest, NextStartPutsBackWhatAKilledStartSetAside) {
    write_earlier_meeting();
    const std::map<std::string, std::string> before = contents();
    fs::create_directories(file(".before-start"));
    fs::rename(file("transcript.jsonl"), file(".before-start/transcript.jsonl"));
    fs::rename(file("system-track.wav"), file(".before-start/system-track.wav"));
    write("transcript.jsonl", "");
    write("system-track.wav", "killed start's track");
    fs::create_directories(file(".before-start.discarded"));
    write(".before-start.discarded/system-track.wav", "older still");

    common::Result<MeetingFolderRollback> next = MeetingFolderRollback::begin(folder());
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(contents(), before);
    ASSERT_TRUE(next->keep().ok());
    EXPECT_EQ(contents(), before);
}

// A folder standing where a file goes is never set aside, and so never
// discarded with the earlier files: the start fails on it and the rollback
// puts back what it had already moved.
TEST_F(MeetingFolderRollbackTest, AFolderInAFilesPlaceFailsTheStartAndKeepsItsContent) {
    write_earlier_meeting();
    fs::create_directories(file("speaker-map.json"));
    std::ofstream(file("speaker-map.json") + "/kept.txt") << "kept";
    const std::map<std::string, std::string> before = contents();
    {
        common::Result<MeetingFolderRollback> rollback = MeetingFolderRollback::begin(folder());
        ASSERT_TRUE(rollback.ok());
        ASSERT_TRUE(rollback->set_aside(file("transcript.jsonl")).ok());
        const common::Status refused = rollback->set_aside(file("speaker-map.json"));
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().chain_text(), common::Error::from_errno(EISDIR).chain_text());
    }
    EXPECT_EQ(contents(), before);
    EXPECT_EQ(read_text(file("speaker-map.json") + "/kept.txt"), "kept");
}

}  // namespace
}  // namespace quorvel::host

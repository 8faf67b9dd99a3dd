#include "lib/meeting/meeting_folder_rollback.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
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
            found[name] = entry.is_symlink()     ? "<link>"
                          : entry.is_directory() ? "<folder>"
                                                 : read_text(entry.path().string());
        }
        return found;
    }

    // The host's set-asides in the folder.
    std::vector<std::string> set_asides() const {
        std::vector<std::string> found;
        for (const auto& [name, content] : contents()) {
            if (name.rfind(".before-start.", 0) == 0 && name.size() > 40) found.push_back(name);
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

    // Registers the files start_writes() changes. The ledger's length is
    // kept in memory only (a resumed take appends to it, and a killed one
    // leaves what it appended).
    void watch(MeetingFolderRollback& rollback, bool ledger = true) const {
        ASSERT_TRUE(rollback
                        .set_aside({file("transcript.jsonl"), file("system-track.wav"),
                                    file("speaker-map.json")},
                                   {file("note.md")})
                        .ok());
        if (ledger) rollback.note_length(file("stt-chunks.jsonl"));
    }

    void write_earlier_meeting() const {
        fs::create_directories(folder());
        write("transcript.jsonl", "{\"id\":\"system-0\"}\n");
        write("system-track.wav", "earlier track");
        write("stt-chunks.jsonl", "{\"old\":1}\n");
        write("capture-temp.wav", "mix");
    }

    // Runs `start` in a child process, which must end by _exit() inside it,
    // as a killed host would: no destructor runs, nothing is rolled back.
    static void killed_after(const std::function<void()>& start) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            start();
            ::_exit(2);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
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
        EXPECT_EQ(set_asides().size(), 1u);
        EXPECT_TRUE(rollback->roll_back().ok());
        EXPECT_EQ(contents(), before);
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
        // A kept start stays kept when it fails later on.
        EXPECT_TRUE(rollback->roll_back().ok());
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

// A host killed during a start leaves the earlier files set aside with the
// step's record; the next start into the folder puts them back, and
// removes what the killed start made, before it looks at anything. A host
// killed while a successful start gave its set-aside up leaves only the
// removal to finish.
TEST_F(MeetingFolderRollbackTest, NextStartSettlesWhatAKilledStartLeft) {
    write_earlier_meeting();
    std::map<std::string, std::string> before = contents();
    const auto killed_start = [&](bool wrote) {
        killed_after([&] {
            common::Result<MeetingFolderRollback> rollback = MeetingFolderRollback::begin(folder());
            if (!rollback.ok()) ::_exit(1);
            watch(*rollback, false);
            if (wrote) start_writes();
            ::_exit(0);  // before the rollback's destructor
        });
    };
    for (const bool wrote : {false, true}) {
        SCOPED_TRACE(wrote ? "killed after writing" : "killed after setting aside");
        killed_start(wrote);
        if (wrote) before["stt-chunks.jsonl"] += "{\"new\":1}\n";
        ASSERT_EQ(set_asides().size(), 1u);
        common::Result<MeetingFolderRollback> next = MeetingFolderRollback::begin(folder());
        ASSERT_TRUE(next.ok());
        EXPECT_EQ(contents(), before);
        ASSERT_TRUE(next->keep().ok());
        EXPECT_EQ(contents(), before);
    }

    killed_start(true);
    const std::vector<std::string> left = set_asides();
    ASSERT_EQ(left.size(), 1u);
    fs::rename(file(left[0]), file(left[0] + ".discarded"));
    std::map<std::string, std::string> kept = contents();
    kept.erase(left[0] + ".discarded");
    ASSERT_TRUE(MeetingFolderRollback::begin(folder()).ok());
    EXPECT_EQ(contents(), kept);
}

// Entries named like a set-aside that the host did not make (no record of
// its own in them) are never moved, emptied or removed, and cost no start.
TEST_F(MeetingFolderRollbackTest, SetAsidesOfOtherProgramsAreLeftAlone) {
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    const std::vector<Case> cases = {
        {"folder with meeting files and a folder in a file's name",
         [&] {
             fs::create_directories(file(".before-start/speaker-map.json"));
             write(".before-start/note.md", "someone else's note");
             write(".before-start/transcript.jsonl", "{\"id\":\"theirs\"}\n");
         }},
        {"file", [&] { write(".before-start", "a file"); }},
        {"link", [&] { fs::create_symlink("/nowhere", file(".before-start")); }},
        {"fifo", [&] { ASSERT_EQ(::mkfifo(file(".before-start").c_str(), 0600), 0); }},
        {"discarded folder",
         [&] {
             fs::create_directories(file(".before-start.discarded"));
             write(".before-start.discarded/system-track.wav", "theirs");
         }},
        {"set-aside name without a record",
         [&] {
             const std::string name = ".before-start.0123abcd-0123-4567-89ab-0123456789ab";
             fs::create_directories(file(name));
             write(name + "/metadata.json", "{}");
         }},
        {"set-aside name with a record of another step",
         [&] {
             const std::string name = ".before-start.0123abcd-0123-4567-89ab-0123456789ab";
             fs::create_directories(file(name));
             write(name + "/set-aside.json",
                   R"({"step":"other","movedAside":["transcript.jsonl"],"created":[],)"
                   R"("createdWhileEmpty":[]})");
             write(name + "/transcript.jsonl", "theirs");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder());
        write_earlier_meeting();
        c.make();
        const std::map<std::string, std::string> before = contents();
        {
            common::Result<MeetingFolderRollback> rollback = MeetingFolderRollback::begin(folder());
            ASSERT_TRUE(rollback.ok()) << rollback.error().chain_text();
            EXPECT_EQ(contents(), before);
            watch(*rollback);
            start_writes();
        }
        EXPECT_EQ(contents(), before);

        common::Result<MeetingFolderRollback> rollback = MeetingFolderRollback::begin(folder());
        ASSERT_TRUE(rollback.ok());
        watch(*rollback);
        start_writes();
        ASSERT_TRUE(rollback->keep().ok());
        // The foreign entry is as it was, and the host left none of its own.
        for (const auto& [name, content] : contents()) {
            if (name.rfind(".before-start", 0) != 0) continue;
            ASSERT_EQ(before.count(name), 1u) << name;
            EXPECT_EQ(content, before.at(name)) << name;
        }
    }
}

// A file that cannot go back stays set aside with the record; the error
// says where it is, and the next start puts it back.
TEST_F(MeetingFolderRollbackTest, FileThatCannotGoBackIsKeptAndSaidWhere) {
    write_earlier_meeting();
    const std::map<std::string, std::string> before = contents();
    common::Result<MeetingFolderRollback> rollback = MeetingFolderRollback::begin(folder());
    ASSERT_TRUE(rollback.ok());
    watch(*rollback);
    start_writes();
    // Something the rename back cannot replace stands in the transcript's place.
    fs::remove(file("transcript.jsonl"));
    fs::create_directories(file("transcript.jsonl/in-the-way"));
    const std::vector<std::string> aside = set_asides();
    ASSERT_EQ(aside.size(), 1u);

    const common::Status put_back = rollback->roll_back();
    ASSERT_FALSE(put_back.ok());
    EXPECT_EQ(put_back.error().chain_text(), start_set_aside_kept_text(file(aside[0])) + ": " +
                                                 common::Error::from_errno(EISDIR).chain_text());
    EXPECT_EQ(read_text(file(aside[0] + "/transcript.jsonl")), "{\"id\":\"system-0\"}\n");
    EXPECT_EQ(read_text(file("system-track.wav")), "earlier track");

    fs::remove_all(file("transcript.jsonl"));
    ASSERT_TRUE(MeetingFolderRollback::begin(folder()).ok());
    EXPECT_EQ(contents(), before);
}

// A folder standing where a file goes is never set aside, and so never
// discarded with the earlier files: the start fails on it before anything
// is moved.
TEST_F(MeetingFolderRollbackTest, AFolderInAFilesPlaceFailsTheStartAndKeepsItsContent) {
    write_earlier_meeting();
    fs::create_directories(file("speaker-map.json"));
    std::ofstream(file("speaker-map.json") + "/kept.txt") << "kept";
    const std::map<std::string, std::string> before = contents();
    {
        common::Result<MeetingFolderRollback> rollback = MeetingFolderRollback::begin(folder());
        ASSERT_TRUE(rollback.ok());
        const common::Status refused =
            rollback->set_aside({file("transcript.jsonl"), file("speaker-map.json")}, {});
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().chain_text(), common::Error::from_errno(EISDIR).chain_text());
        EXPECT_EQ(contents(), before);
    }
    EXPECT_EQ(contents(), before);
    EXPECT_EQ(read_text(file("speaker-map.json") + "/kept.txt"), "kept");
}

}  // namespace
}  // namespace quorvel::host

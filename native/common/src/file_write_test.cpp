#include "quorvel/common/file_write.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "quorvel/common/file_io.h"
#include "quorvel/common/testing/scratch_directory.h"

namespace quorvel::common {
namespace {

namespace fs = std::filesystem;

class FileWrite : public testing_support::ScratchDirectoryTest {};

TEST_F(FileWrite, WholeFileReplacesLongerContentWithUmaskedMode) {
    const std::string path = dir_ / "out.txt";
    ASSERT_TRUE(write_whole_file(path, "a much longer first content").ok());
    ASSERT_TRUE(write_whole_file(path, "short").ok());
    auto bytes = read_whole_file(path);
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "short");

    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(FileWrite, ReplaceWholeFileLeavesOnlyTheNewContent) {
    const std::string path = dir_ / "metadata.json";
    ASSERT_TRUE(replace_whole_file(path, "a much longer first content").ok());
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);

    for (const std::string& content : {std::string("short"), std::string()}) {
        ASSERT_TRUE(replace_whole_file(path, content).ok());
        auto bytes = read_whole_file(path);
        ASSERT_TRUE(bytes.ok());
        EXPECT_EQ(std::string(bytes->begin(), bytes->end()), content);
        EXPECT_EQ(names_in(dir_), std::vector<std::string>{"metadata.json"});
    }
}

TEST_F(FileWrite, ReplaceWholeFileFailuresKeepTheOldFileAndNoTemporary) {
    // The rename cannot put a file over a folder that holds something.
    fs::create_directories(dir_ / "taken" / "inner");
    auto over_folder = replace_whole_file(dir_ / "taken", "x");
    ASSERT_FALSE(over_folder.ok());
    EXPECT_EQ(over_folder.error().chain_text(), "Is a directory (os error 21)");
    EXPECT_EQ(names_in(dir_), std::vector<std::string>{"taken"});

    auto missing_folder = replace_whole_file(dir_ / "missing" / "x", "y");
    ASSERT_FALSE(missing_folder.ok());
    EXPECT_EQ(missing_folder.error().chain_text(), "No such file or directory (os error 2)");
}

TEST_F(FileWrite, ConcurrentReplacementsOfOneFileNeverMix) {
    // Every reader sees one writer's whole content; temporary names never
    // collide, so no writer's bytes end up under another's rename.
    const std::string path = dir_ / "speaker-map.json";
    ASSERT_TRUE(replace_whole_file(path, std::string(1000, 'a')).ok());
    std::atomic<bool> failed{false};
    std::vector<std::thread> writers;
    for (char fill : {'b', 'c', 'd', 'e'}) {
        writers.emplace_back([&, fill] {
            for (int i = 0; i < 50; ++i) {
                if (!replace_whole_file(path, std::string(1000 + i, fill)).ok()) failed = true;
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        auto bytes = read_whole_file(path);
        ASSERT_TRUE(bytes.ok());
        const std::string text(bytes->begin(), bytes->end());
        ASSERT_GE(text.size(), 1000u);
        EXPECT_EQ(text, std::string(text.size(), text[0]));
    }
    for (std::thread& writer : writers) writer.join();
    EXPECT_FALSE(failed);
    EXPECT_EQ(names_in(dir_), std::vector<std::string>{"speaker-map.json"});
}

// What holds a file's name in a folder is never followed out of it nor
// waited on: a link is replaced by a new file, a FIFO fails at once.
TEST_F(FileWrite, FolderFilesAreNotFollowedOrWaitedOn) {
    const std::string outside = dir_ / "outside.txt";
    ASSERT_TRUE(write_whole_file(outside, "keep").ok());
    const std::string linked = dir_ / "track.wav";
    fs::create_symlink(outside, linked);
    {
        auto created = create_or_truncate_file(linked);
        ASSERT_TRUE(created.ok()) << created.error().chain_text();
    }
    EXPECT_FALSE(fs::is_symlink(linked));
    EXPECT_EQ(fs::file_size(linked), 0u);

    const std::string fifo = dir_ / "transcript.jsonl";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(create_or_truncate_file(fifo).ok());
    auto appended = open_regular_file_for_append(fifo);
    ASSERT_FALSE(appended.ok());
    EXPECT_FALSE(read_whole_file(fifo).ok());
    EXPECT_EQ(read_whole_file(fifo).error().message(), NOT_A_REGULAR_FILE_TEXT);

    const std::string appended_link = dir_ / "ledger.jsonl";
    fs::create_symlink(outside, appended_link);
    EXPECT_FALSE(open_regular_file_for_append(appended_link).ok());
    auto bytes = read_whole_file(outside);
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "keep");
}

TEST_F(FileWrite, DirectoriesWithParentsAndSystemErrors) {
    const std::string nested = dir_ / "a" / "b" / "c";
    ASSERT_TRUE(create_directory_all(nested).ok());
    ASSERT_TRUE(create_directory_all(nested).ok());
    EXPECT_TRUE(fs::is_directory(nested));

    ASSERT_TRUE(write_whole_file(dir_ / "file", "").ok());
    auto under_file = create_directory_all(dir_ / "file" / "sub");
    ASSERT_FALSE(under_file.ok());
    EXPECT_EQ(under_file.error().chain_text(), "Not a directory (os error 20)");

    auto missing_parent = write_whole_file(dir_ / "missing" / "x", "y");
    ASSERT_FALSE(missing_parent.ok());
    EXPECT_EQ(missing_parent.error().chain_text(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace quorvel::common

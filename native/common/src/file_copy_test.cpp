/*
 * Runs clone_or_copy_file and replace_with_copy on real files and reads the results back from
 * disk. The tests work in dir_, the folder that the ScratchDirectoryTest base provides, and one of
 * them also puts its source in shared memory to cross file systems. Besides the copied bytes, they
 * check what else is in the folder afterwards: no stray temporary, no destination after a failed
 * copy, and no change to a link's target.
 */
#include "quorvel/common/file_copy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "quorvel/common/testing/scratch_directory.h"

namespace quorvel::common {
namespace {

namespace fs = std::filesystem;

class FileCopy : public testing_support::ScratchDirectoryTest {
protected:
    std::string write(const std::string& name, const std::string& text) {
        const std::string path = dir_ / name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
};

TEST_F(FileCopy, CreatesOrReplacesTheDestination) {
    std::string big(3 * 1024 * 1024 + 17, '\0');
    // The bytes repeat only every 256 positions, as 31 is odd, so a block lost or shifted by
    // another distance shows up. The 17 bytes past 3 MiB leave a short last piece for a loop that
    // copies in power-of-two blocks.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
    // The first pass creates to.mp3 from an empty source; the two later ones replace it with
    // longer contents.
    for (const std::string& contents : {std::string(), std::string("short"), big}) {
        const std::string from = write("from.wav", contents);
        const std::string to = dir_ / "to.mp3";
        ASSERT_TRUE(clone_or_copy_file(from, to).ok());
        EXPECT_EQ(read(to), contents);
    }
    // A longer old destination is cut to the source's length.
    write("long.mp3", std::string(10000, 'x'));
    ASSERT_TRUE(clone_or_copy_file(write("from.wav", "abc"), dir_ / "long.mp3").ok());
    EXPECT_EQ(read(dir_ / "long.mp3"), "abc");
}

// Between two kinds of file system the kernel copy refuses (EXDEV), so the
// read and write loop must carry the whole file.
TEST_F(FileCopy, AcrossFileSystemsFallsBackToReadAndWrite) {
    const fs::path shared_memory = "/dev/shm";
    if (!fs::is_directory(shared_memory)) GTEST_SKIP() << "no /dev/shm";
    // Every process shares /dev/shm, so the process id keeps two test runs from using the same
    // name.
    const std::string from = shared_memory / ("quorvel-file-copy-" + std::to_string(::getpid()));
    std::string contents(2 * 1024 * 1024 + 5, '\0');
    for (size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<char>(i * 7 + 3);
    std::ofstream(from, std::ios::binary) << contents;
    const auto status = clone_or_copy_file(from, dir_ / "to.mp3");
    // Removed before the check, because a failing ASSERT leaves the test and the file would stay
    // in shared memory.
    fs::remove(from);
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(read(dir_ / "to.mp3"), contents);
}

TEST_F(FileCopy, ReplaceWithCopyPutsAWholeCopyInPlaceOfALink) {
    const fs::path source = dir_ / "capture-temp.wav";
    const fs::path outside = dir_ / "outside.txt";
    const fs::path destination = dir_ / "recording.mp3";
    std::ofstream(source) << "mix";
    std::ofstream(outside) << "keep";
    fs::create_symlink(outside, destination);
    ASSERT_TRUE(replace_with_copy(source, destination).ok());
    EXPECT_FALSE(fs::is_symlink(destination));
    std::ifstream copied(destination);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copied), {}), "mix");
    std::ifstream kept(outside);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep");
    // Only the two files and the link's replacement: no temporary is left.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 3);
    // A missing source must fail without taking the destination away or leaving a temporary: the
    // count stays at three.
    EXPECT_FALSE(replace_with_copy(dir_ / "missing", destination).ok());
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 3);
}

TEST_F(FileCopy, ErrorsAreTheSystemsAndLeaveNoDestination) {
    const auto missing = clone_or_copy_file(dir_ / "missing", dir_ / "to");
    ASSERT_FALSE(missing.ok());
    EXPECT_FALSE(fs::exists(dir_ / "to"));
    const auto no_folder = clone_or_copy_file(write("from", "x"), dir_ / "no" / "to");
    EXPECT_FALSE(no_folder.ok());
}

}  // namespace
}  // namespace quorvel::common

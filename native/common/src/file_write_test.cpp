#include "quorvel/common/file_write.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "quorvel/common/file_io.h"

namespace quorvel::common {
namespace {

namespace fs = std::filesystem;

class FileWrite : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("quorvel-file-write-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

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

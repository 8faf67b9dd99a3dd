#pragma once

// A fresh temporary folder for a test, and a fixture that gives every test
// its own.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace quorvel::common::testing_support {

// A folder made under the temporary directory, removed with everything in it
// by the destructor.
class ScratchDirectory {
public:
    // The folder is named quorvel-<prefix>-XXXXXX, a unique name per object.
    explicit ScratchDirectory(std::string_view prefix = "test");
    ~ScratchDirectory();
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The path of `name` inside the folder.
    std::string file(std::string_view name) const;

    // Writes `text` to `name` in the folder, failing the test when it cannot;
    // returns the file's path.
    std::filesystem::path write_file(std::string_view name, std::string_view text) const;
    std::filesystem::path write_file(std::string_view name, std::string_view text,
                                     std::filesystem::perms perms) const;
    // A /bin/sh script of `body` that its owner may run.
    std::filesystem::path write_script(std::string_view name, std::string_view body) const;

private:
    std::filesystem::path path_;
};

// A fresh folder per test, gone when the test's fixture is.
class ScratchDirectoryTest : public ::testing::Test {
protected:
    std::string path(std::string_view name) const { return scratch_.file(name); }

    const ScratchDirectory scratch_;
    const std::filesystem::path dir_ = scratch_.path();
};

}  // namespace quorvel::common::testing_support

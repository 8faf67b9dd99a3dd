#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "quorvel/common/file_io.h"

namespace quorvel::host::testing_support {

// A fresh folder per test, removed afterwards.
class ScratchDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = std::filesystem::temp_directory_path() /
               ("quorvel-host-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" +
                info->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    std::filesystem::path dir_;
};

// The file's bytes as text; "<unreadable>" when it cannot be read.
inline std::string read_text(const std::string& path) {
    auto bytes = common::read_whole_file(path);
    if (!bytes.ok()) return "<unreadable>";
    return std::string(bytes->begin(), bytes->end());
}

}  // namespace quorvel::host::testing_support

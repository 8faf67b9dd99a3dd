#pragma once

// Helpers of the tests that read back meeting files.

#include <string>

#include "quorvel/common/file_io.h"

namespace quorvel::host::testing_support {

// The file's bytes as text; "<unreadable>" when it cannot be read.
inline std::string read_text(const std::string& path) {
    auto bytes = common::read_whole_file(path);
    if (!bytes.ok()) return "<unreadable>";
    return std::string(bytes->begin(), bytes->end());
}

}  // namespace quorvel::host::testing_support

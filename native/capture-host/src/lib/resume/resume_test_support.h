#pragma once

// Helpers of the resume tests: afconvert stand-ins and the built one.

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "lib/audio/track_test_support.h"

namespace quorvel::host::testing_support {

// Search path of this build's afconvert.
inline std::string built_tools_search_path() {
    return std::string(QUORVEL_BINARY_DIR) + "/bin:/usr/bin:/bin";
}

// A folder holding an `afconvert` shell script of `body`, to put first on
// the search path.
inline std::string stand_in_afconvert_folder(const std::filesystem::path& parent,
                                             const std::string& body) {
    const std::filesystem::path folder = parent / "stand-in-tools";
    std::filesystem::create_directories(folder);
    const std::string tool = (folder / "afconvert").string();
    {
        std::ofstream out(tool, std::ios::trunc);
        out << "#!/bin/sh\n" << body << "\n";
    }
    ::chmod(tool.c_str(), 0755);
    return folder.string();
}

// One that only exits with `status`.
inline std::string failing_afconvert_folder(const std::filesystem::path& parent, int status) {
    return stand_in_afconvert_folder(parent, "exit " + std::to_string(status));
}

}  // namespace quorvel::host::testing_support

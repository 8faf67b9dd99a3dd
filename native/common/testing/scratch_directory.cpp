/*
 * Makes a uniquely named folder, writes files and scripts into it and removes it with its
 * contents. Trouble in making or writing is reported as a non-fatal gtest failure, so the code
 * after it still runs.
 */
#include "quorvel/common/testing/scratch_directory.h"

#include <stdlib.h>

#include <fstream>
#include <system_error>

namespace quorvel::common::testing_support {

namespace fs = std::filesystem;

ScratchDirectory::ScratchDirectory(std::string_view prefix) {
    std::string pattern =
        (fs::temp_directory_path() / ("quorvel-" + std::string(prefix) + "-XXXXXX")).string();
    // mkdtemp replaces the six X characters in place, so pattern holds the real name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "cannot make a scratch folder from " << pattern;
        // path_ stays empty, which tells the destructor that there is nothing to remove.
        return;
    }
    path_ = pattern;
}

ScratchDirectory::~ScratchDirectory() {
    if (path_.empty()) return;
    std::error_code ignored;
    // With an error_code, a file that cannot be removed does not throw out of the destructor.
    fs::remove_all(path_, ignored);
}

std::string ScratchDirectory::file(std::string_view name) const { return (path_ / name).string(); }

fs::path ScratchDirectory::write_file(std::string_view name, std::string_view text) const {
    const fs::path file = path_ / name;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // The stream buffers, so an error such as a full disk may show only at the flush.
    if (!out.flush()) ADD_FAILURE() << "cannot write " << file;
    return file;
}

fs::path ScratchDirectory::write_file(std::string_view name, std::string_view text,
                                      fs::perms perms) const {
    const fs::path file = write_file(name, text);
    std::error_code error;
    fs::permissions(file, perms, error);
    if (error) ADD_FAILURE() << "cannot set the permissions of " << file << ": " << error.message();
    return file;
}

fs::path ScratchDirectory::write_script(std::string_view name, std::string_view body) const {
    // The interpreter line is added here, so body holds only commands.
    return write_file(name, "#!/bin/sh\n" + std::string(body), fs::perms::owner_all);
}

}  // namespace quorvel::common::testing_support

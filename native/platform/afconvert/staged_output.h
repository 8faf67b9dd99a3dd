#pragma once

#include <string>

#include "quorvel/common/result.h"
#include "quorvel/common/unique_fd.h"

namespace quorvel::platform {

// An output file written under a temporary name beside its final path and
// renamed into place only by commit(); until then the final path is
// untouched, and a staged output that is never committed removes its file.
class StagedOutput {
public:
    static common::Result<StagedOutput> create(const std::string& final_path);
    StagedOutput(StagedOutput&& other) noexcept;
    StagedOutput& operator=(StagedOutput&&) = delete;
    StagedOutput(const StagedOutput&) = delete;
    ~StagedOutput();

    int fd() const { return file_.get(); }
    common::Status write_all(const void* bytes, size_t size);
    common::Status write_all_at(const void* bytes, size_t size, uint64_t offset);

    // Flushes, closes and renames the file onto the final path.
    common::Status commit();

private:
    StagedOutput(std::string final_path, std::string temporary_path, common::UniqueFd file);

    std::string final_path_;
    std::string temporary_path_;
    common::UniqueFd file_;
    bool committed_ = false;
};

}  // namespace quorvel::platform

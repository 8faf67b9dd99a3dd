/*
 * Lets a writer build a file under a temporary name and publish it in one step. create() opens the
 * temporary file, the write calls fill it, and commit() flushes, closes and renames it. The
 * committed_ flag decides whether the destructor deletes the temporary file, so an early return in
 * a caller cleans up by itself.
 */
#include "staged_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "quorvel/common/fd_io.h"
#include "quorvel/common/file_io.h"

namespace quorvel::platform {

using common::Error;
using common::Ok;
using common::Result;
using common::Status;

StagedOutput::StagedOutput(std::string final_path, std::string temporary_path,
                           common::UniqueFd file)
    : final_path_(std::move(final_path)),
      temporary_path_(std::move(temporary_path)),
      file_(std::move(file)) {}

// Marks the source as committed so that its destructor does not unlink the file the new object now
// owns.
StagedOutput::StagedOutput(StagedOutput&& other) noexcept
    : final_path_(std::move(other.final_path_)),
      temporary_path_(std::move(other.temporary_path_)),
      file_(std::move(other.file_)),
      committed_(std::exchange(other.committed_, true)) {}

StagedOutput::~StagedOutput() {
    if (committed_) return;
    file_.reset();
    ::unlink(temporary_path_.c_str());
}

Result<StagedOutput> StagedOutput::create(const std::string& final_path) {
    // The process id keeps two conversions to one path apart.
    std::string temporary_path = final_path + ".partial-" + std::to_string(::getpid());
    // O_TRUNC empties a leftover file of the same name, which a killed process with the same id
    // could have left.
    common::UniqueFd file(
        ::open(temporary_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!file.valid()) {
        return Error::from_errno(errno).context("cannot create " + temporary_path);
    }
    return StagedOutput(final_path, std::move(temporary_path), std::move(file));
}

Status StagedOutput::write_all(const void* bytes, size_t size) {
    return common::write_all(file_.get(), {static_cast<const uint8_t*>(bytes), size})
        .context("cannot write " + temporary_path_);
}

// pwrite leaves the descriptor's own offset alone, so later write_all calls still append where
// they left off.
Status StagedOutput::write_all_at(const void* bytes, size_t size, uint64_t offset) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    // A short write continues with the rest: if 20 of 44 bytes go out at offset 0, the next call
    // writes 24 at offset 20.
    while (size > 0) {
        const ssize_t n = ::pwrite(file_.get(), p, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::from_errno(errno).context("cannot write " + temporary_path_);
        }
        p += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return Ok{};
}

Status StagedOutput::commit() {
    // The contents must reach the disk before the rename, or a crash could leave the final name on
    // an incomplete file.
    QUORVEL_TRY(common::full_fsync(file_.get()).context("cannot flush " + temporary_path_));
    // release() gives up ownership first, so the descriptor is not closed a second time, even when
    // close fails.
    if (::close(file_.release()) != 0) {
        return Error::from_errno(errno).context("cannot close " + temporary_path_);
    }
    if (std::rename(temporary_path_.c_str(), final_path_.c_str()) != 0) {
        return Error::from_errno(errno).context("cannot rename " + temporary_path_ + " to " +
                                                final_path_);
    }
    // Set before the folder is flushed: the temporary name is gone by now, so an error from that
    // flush is reported with the new file already in place.
    committed_ = true;
    return common::fsync_parent_directory(final_path_)
        .context("cannot flush the folder of " + final_path_);
}

}  // namespace quorvel::platform

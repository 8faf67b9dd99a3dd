/*
 * Builds each line in full before taking the lock shared by all copies, so the lock is held only
 * for the write.
 */
#include "lib/audio/stderr_line_writer.h"

#include <unistd.h>

#include <mutex>
#include <string>

#include "quorvel/common/byte_stream.h"

namespace quorvel::host {

struct StderrLineWriter::Shared {
    explicit Shared(common::UniqueFd sink) : owned(std::move(sink)), fd(owned.get()) {}
    // Leaves owned empty, so the last copy's end does not close the process's standard error.
    Shared() : fd(STDERR_FILENO) {}

    std::mutex mutex;
    // Must stay declared before fd, which is initialized from it.
    common::UniqueFd owned;
    int fd;
};

StderrLineWriter::StderrLineWriter() : shared_(std::make_shared<Shared>()) {}

StderrLineWriter::StderrLineWriter(common::UniqueFd sink)
    : shared_(std::make_shared<Shared>(std::move(sink))) {}

void StderrLineWriter::write_line(std::string_view prefix, std::string_view line) const {
    std::string text;
    text.reserve(prefix.size() + line.size() + 1);
    text.append(prefix).append(line).push_back('\n');
    std::lock_guard lock(shared_->mutex);
    common::FdWriter writer(shared_->fd);
    (void)common::write_all(writer, text);
}

}  // namespace quorvel::host

#include "audio/recording_export.h"

#include <sys/wait.h>

#include "quorvel/common/child_run.h"
#include "quorvel/common/file_copy.h"

namespace quorvel::host {

namespace {

bool afconvert_succeeded(const std::string& wavPath, const std::string& mp3Path) {
    const auto status =
        common::run_discarding_output("afconvert", {"-f", "MPG3", "-d", ".mp3", wavPath, mp3Path});
    return status.ok() && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

}  // namespace

common::Status export_recording_mp3(const std::string& wavPath, const std::string& mp3Path) {
    if (afconvert_succeeded(wavPath, mp3Path)) return common::Ok{};
    return common::clone_or_copy_file(wavPath, mp3Path);
}

}  // namespace quorvel::host

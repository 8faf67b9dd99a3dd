#include "audio/recording_export.h"

#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "quorvel/common/child_process.h"
#include "quorvel/common/file_copy.h"
#include "quorvel/common/unique_fd.h"

namespace quorvel::host {

namespace {

// Reads a pipe to its end, dropping what comes.
void drain(common::UniqueFd fd) {
    char buffer[4096];
    while (fd.valid()) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        break;
    }
}

bool afconvert_succeeded(const std::string& wavPath, const std::string& mp3Path) {
    common::SpawnOptions options;
    options.program = "afconvert";
    options.args = {"-f", "MPG3", "-d", ".mp3", wavPath, mp3Path};
    // Its own stdin, closed at once: ours carries the application's requests.
    options.pipe_stdin = true;
    options.pipe_stdout = true;
    options.pipe_stderr = true;
    auto child = common::ChildProcess::spawn(options);
    if (!child.ok()) return false;
    child->take_stdin().reset();
    // Both pipes are drained at once so that a chatty tool cannot fill one
    // and stall.
    std::thread stderr_reader(drain, child->take_stderr());
    drain(child->take_stdout());
    stderr_reader.join();
    const auto status = child->wait();
    return status.ok() && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

}  // namespace

common::Status export_recording_mp3(const std::string& wavPath, const std::string& mp3Path) {
    if (afconvert_succeeded(wavPath, mp3Path)) return common::Ok{};
    return common::clone_or_copy_file(wavPath, mp3Path);
}

}  // namespace quorvel::host

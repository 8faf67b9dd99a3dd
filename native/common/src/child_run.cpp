#include "quorvel/common/child_run.h"

#include <unistd.h>

#include <cerrno>
#include <thread>

#include "quorvel/common/child_process.h"
#include "quorvel/common/unique_fd.h"

namespace quorvel::common {

namespace {

void drain(UniqueFd fd) {
    char buffer[4096];
    while (fd.valid()) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        break;
    }
}

}  // namespace

Result<int> run_discarding_output(const std::string& program,
                                  const std::vector<std::string>& args) {
    SpawnOptions options;
    options.program = program;
    options.args = args;
    // A pipe of its own: an inherited stdin may carry someone else's input.
    options.pipe_stdin = true;
    options.pipe_stdout = true;
    options.pipe_stderr = true;
    QUORVEL_ASSIGN_OR_RETURN(ChildProcess child, ChildProcess::spawn(options));
    child.take_stdin().reset();
    std::thread stderr_reader(drain, child.take_stderr());
    drain(child.take_stdout());
    stderr_reader.join();
    return child.wait();
}

}  // namespace quorvel::common

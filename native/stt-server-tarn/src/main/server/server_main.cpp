#include "main/server/server_main.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "main/backends/inline_backend.h"
#include "main/backends/process_backend.h"
#include "main/protocol/stt_frames.h"
#include "main/server/server_loop.h"
#include "main/server/worker_lifetime.h"
#include "quorvel/common/unique_fd.h"

namespace quorvel::stt {

namespace {

// Frames go out through a private copy of standard output, and standard
// output itself then points at standard error: whatever a library prints
// (whisper.cpp and ggml call printf in places) lands in the log instead of
// in the middle of a frame.
common::Result<common::UniqueFd> take_frame_output() {
    common::UniqueFd frames(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (!frames.valid()) {
        return common::Error::from_errno(errno).context("failed to set up the frame output");
    }
    if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        return common::Error::from_errno(errno).context("failed to set up the frame output");
    }
    return frames;
}

}  // namespace

common::Status server_main(const std::vector<std::string>& args) {
    const bool worker_flag =
        std::find(args.begin(), args.end(), STT_WORKER_PROCESS_FLAG) != args.end();
    const bool worker_disabled = std::getenv(DISABLE_PROCESS_WORKER_VARIABLE) != nullptr;
    QUORVEL_ASSIGN_OR_RETURN(const common::UniqueFd frames, take_frame_output());

    if (worker_flag) end_worker_with_its_server();

    std::unique_ptr<SttBackend> backend;
    if (!worker_flag && !worker_disabled) {
        QUORVEL_ASSIGN_OR_RETURN(backend, start_process_backend());
    } else {
        backend = new_inline_backend();
    }
    ServerLoopOptions options;
    if (worker_flag) {
        // The peer is the parent server, whose relayed requests may exceed
        // the client's limit.
        options.frame_max_bytes = STT_WORKER_FRAME_MAX_BYTES;
    }
    return run_server_loop(std::move(backend), STDIN_FILENO, frames.get(), options);
}

}  // namespace quorvel::stt

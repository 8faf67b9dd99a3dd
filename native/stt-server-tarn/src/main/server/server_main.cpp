#include "main/server/server_main.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "main/backends/inline_backend.h"
#include "main/backends/process_backend.h"
#include "main/protocol/stt_frames.h"
#include "main/server/server_loop.h"
#include "main/server/worker_lifetime.h"

namespace quorvel::stt {

common::Status server_main(const std::vector<std::string>& args) {
    const bool worker_flag =
        std::find(args.begin(), args.end(), STT_WORKER_PROCESS_FLAG) != args.end();
    const bool worker_disabled = std::getenv(DISABLE_PROCESS_WORKER_VARIABLE) != nullptr;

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
        // the client's limit, and whose end ends the worker, mid-job too.
        options.frame_max_bytes = STT_WORKER_FRAME_MAX_BYTES;
        options.exit_at_end_of_input = true;
    }
    return run_server_loop(std::move(backend), STDIN_FILENO, STDOUT_FILENO, options);
}

}  // namespace quorvel::stt

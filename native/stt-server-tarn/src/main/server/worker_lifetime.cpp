#include "main/server/worker_lifetime.h"

#include <csignal>
#include <cstdlib>

#ifdef __linux__
#include <sys/prctl.h>
#include <unistd.h>
#endif

namespace quorvel::stt {

void end_worker_with_its_server() {
#ifdef __linux__
    // The signal follows the thread that spawned the worker: the server's
    // main thread, whose end is the server's.
    const pid_t server = getppid();
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return;
    // Reparented between the two calls: the server died before the kernel
    // could be asked to tell.
    if (getppid() != server) std::_Exit(0);
#endif
}

}  // namespace quorvel::stt

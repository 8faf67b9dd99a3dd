#include "lib/stt/stt_server_kill_switch.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace quorvel::host {

namespace {

// Direct system calls: this C library declares its pidfd wrappers for C
// only.
int open_process(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

void kill_process(const common::UniqueFd& process) {
    if (process.valid()) (void)::syscall(SYS_pidfd_send_signal, process.get(), SIGKILL, nullptr, 0);
}

}  // namespace

void SttServerKillSwitch::watch(const SttServerProcess& server) {
    std::lock_guard lock(mutex_);
    // The owner has not reaped the child yet, so its pid is still its own.
    // Should the system refuse the descriptor, the server simply cannot be
    // ended early: its exchanges keep their silence limit.
    process_ = common::UniqueFd(open_process(server.child.pid()));
    if (thrown_) kill_process(process_);
}

void SttServerKillSwitch::forget() {
    std::lock_guard lock(mutex_);
    process_.reset();
}

void SttServerKillSwitch::kill() {
    std::lock_guard lock(mutex_);
    thrown_ = true;
    kill_process(process_);
}

bool SttServerKillSwitch::thrown() {
    std::lock_guard lock(mutex_);
    return thrown_;
}

}  // namespace quorvel::host

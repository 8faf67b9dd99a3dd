#pragma once

#include <mutex>

#include "lib/stt/stt_server_process.h"
#include "quorvel/common/unique_fd.h"

namespace quorvel::host {

// Lets another thread end, at once, a server child that one thread owns and
// exchanges with: its pipes close, so the owner's exchange in progress and
// every later one fail without waiting for the server's silence limit. The
// owner still stops and reaps its server as usual.
//
// The server is held by a process descriptor, not its pid, so a kill that
// comes after the owner has reaped it reaches nothing.
class SttServerKillSwitch {
public:
    // Called by the owner right after the launch: from now on kill() reaches
    // this server; when kill() came first, the server is killed here.
    void watch(const SttServerProcess& server);
    // Called by the owner once its server has been reaped.
    void forget();
    // Kills the watched server, and every server watched from now on.
    // Never waits.
    void kill();
    // Whether kill() was called: the owner's failures from then on are the
    // kill's doing.
    bool thrown();

private:
    std::mutex mutex_;
    common::UniqueFd process_;
    bool thrown_ = false;
};

}  // namespace quorvel::host

#pragma once

// The crash interposer (crash/file_crash_interposer.cpp) preloaded into a
// host under test, and the ending of what a killed host leaves running.

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host/meeting_files_support.h"
#include "support/child_environment.h"
#include "support/host_line_client.h"

namespace quorvel::testing_support {

// Preloads the interposer into the host, told what to do by `settings`
// ("NAME=value" entries of its environment).
inline void preload_crash_interposer(HostLineClient::Options& options,
                                     const std::vector<std::string>& settings) {
    options.extra_env.push_back(std::string("LD_PRELOAD=") + QUORVEL_FILE_CRASH_INTERPOSER);
    options.extra_env.insert(options.extra_env.end(), settings.begin(), settings.end());
    // A sanitized host insists that its runtime is loaded first.
    options.extra_env.push_back(sanitizer_options_entry("verify_asan_link_order=0"));
}

// The host killed after its `kill_after`-th file step in `folder` (0: only
// counted), every counted step a line of `log`.
inline void kill_after_file_step(HostLineClient::Options& options, const std::string& folder,
                                 long kill_after, const std::string& log) {
    preload_crash_interposer(
        options, {"QUORVEL_CRASH_FOLDER=" + folder,
                  "QUORVEL_CRASH_AFTER=" + std::to_string(kill_after), "QUORVEL_CRASH_LOG=" + log});
}

// Ends and reaps what a killed host left running: its servers, which would
// otherwise finish their last chunks for nobody, and then their workers,
// handed to this process (a child subreaper) once a server is gone.
inline void end_orphans() {
    for (;;) {
        for (pid_t pid : running_child_pids(::getpid())) ::kill(pid, SIGKILL);
        int status = 0;
        const pid_t reaped = ::waitpid(-1, &status, WNOHANG);
        if (reaped < 0) return;
        if (reaped == 0) ::usleep(10'000);
    }
}

}  // namespace quorvel::testing_support

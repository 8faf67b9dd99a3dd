// QuorvelSTTServer: the speech-to-text server, or with "--cancel-echo" the
// one-shot echo-removal tool.
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "main/server_main.h"

#if __has_include("echo/echo_mode.h")
#include "echo/echo_mode.h"
#define QUORVEL_HAS_ECHO_MODE 1
#endif

int main(int argc, char** argv) {
    // A peer that closes its pipe makes writes fail instead of ending us.
    signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);

    if (!args.empty() && args.front() == "--cancel-echo") {
#ifdef QUORVEL_HAS_ECHO_MODE
        return quorvel::stt::run_echo_mode({args.begin() + 1, args.end()}, stdout, stderr);
#else
        std::fputs("Error: echo removal is not built into this program\n", stderr);
        return 1;
#endif
    }

    quorvel::common::Status outcome = quorvel::stt::server_main(args);
    if (!outcome.ok()) {
        std::fputs(outcome.error().report().c_str(), stderr);
        return 1;
    }
    return 0;
}

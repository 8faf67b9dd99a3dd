// QuorvelSTTServer: the speech-to-text server, or with "--cancel-echo" the
// one-shot echo-removal tool.
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "echo/echo_mode.h"
#include "echo/echo_process.h"
#include "main/recognition/library_abort_handlers.h"
#include "main/server/server_main.h"
#include "onnx/onnx_telemetry.h"
#include "quorvel/common/standard_descriptors.h"

int main(int argc, char** argv) {
    // A standard descriptor we were started without is held by /dev/null:
    // the frame output is moved off standard output onto standard error's
    // target, and no descriptor opened later may take a standard number.
    quorvel::common::hold_closed_standard_descriptors();
    // A peer that closes its pipe makes writes fail instead of ending us.
    signal(SIGPIPE, SIG_IGN);
    // Every mode, the worker child included: it inherits the setting.
    quorvel::stt::turn_off_onnx_telemetry();
    // Before anything can abort, in every mode: standard output carries
    // frames or the echo report.
    quorvel::stt::install_library_abort_handlers();
    std::vector<std::string> args(argv + 1, argv + argc);

    if (!args.empty() && args.front() == "--cancel-echo") {
        quorvel::stt::prepare_echo_process();
        return quorvel::stt::run_echo_mode({args.begin() + 1, args.end()}, stdout, stderr);
    }

    quorvel::common::Status outcome = quorvel::stt::server_main(args);
    if (!outcome.ok()) {
        std::fputs(outcome.error().report().c_str(), stderr);
        return 1;
    }
    return 0;
}

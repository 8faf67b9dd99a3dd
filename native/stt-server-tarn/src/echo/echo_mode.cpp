/*
 * Runs echo cancellation from the command line: echo_mode checks the argument count, calls
 * cancel_echo and prints its report, and run_echo_mode turns the resulting status into an exit
 * code and an error text.
 */
#include "echo/echo_mode.h"

#include <cerrno>

#include "echo/cancel_echo.h"

namespace quorvel::stt {

namespace {

common::Status echo_mode(const std::vector<std::string>& args, std::FILE* out) {
    if (args.size() != 3) {
        return common::Error("usage: --cancel-echo <microphone.wav> <reference.wav> <output.wav>");
    }
    QUORVEL_ASSIGN_OR_RETURN(const EchoReport report, cancel_echo(args[0], args[1], args[2]));
    const std::string line = write_echo_report(report);
    // Flushing brings a buffered write error to light here, while the mode can still return 1.
    if (std::fwrite(line.data(), 1, line.size(), out) != line.size() || std::fflush(out) != 0) {
        return common::Error::from_errno(errno).context("failed to write the echo report");
    }
    return common::Ok{};
}

}  // namespace

int run_echo_mode(const std::vector<std::string>& args_after_flag, std::FILE* out, std::FILE* err) {
    const common::Status status = echo_mode(args_after_flag, out);
    if (status.ok()) return 0;
    const std::string report = status.error().report();
    std::fwrite(report.data(), 1, report.size(), err);
    std::fflush(err);
    return 1;
}

}  // namespace quorvel::stt

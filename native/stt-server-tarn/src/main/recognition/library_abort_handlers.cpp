#include "main/recognition/library_abort_handlers.h"

#include <ggml.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <string_view>

namespace quorvel::stt {

namespace {

// Plain writes: neither handler may rely on the state of stdio.
void write_to_stderr(std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n <= 0) return;
        text.remove_prefix(static_cast<size_t>(n));
    }
}

// ggml aborts as soon as this returns.
void report_ggml_abort(const char* message) {
    write_to_stderr(message != nullptr ? message : "ggml aborted");
    write_to_stderr("\n");
}

[[noreturn]] void report_termination() {
    write_to_stderr("terminated by an uncaught exception");
    if (const std::exception_ptr current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            write_to_stderr(": ");
            write_to_stderr(e.what());
        } catch (...) {
        }
    }
    write_to_stderr("\n");
    std::abort();
}

}  // namespace

void install_library_abort_handlers() {
    // ggml's own switch for its backtrace helper, for any path that still
    // reaches it.
    ::setenv("GGML_NO_BACKTRACE", "1", 1);
    ggml_set_abort_callback(report_ggml_abort);
    std::set_terminate(report_termination);
}

}  // namespace quorvel::stt

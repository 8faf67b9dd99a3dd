#pragma once

namespace quorvel::stt {

// ggml's crash path prints a backtrace by starting gdb or lldb, which
// inherit our standard streams: on a worker, the debugger's output would
// land in the frame pipe. This sends ggml's abort message to standard error
// instead and replaces the terminate handler ggml installs at start-up with
// one that also only writes to standard error, then aborts; no debugger ever
// runs, whatever the environment holds. Call at program start, before any
// other thread runs.
void install_library_abort_handlers();

}  // namespace quorvel::stt

#pragma once

#include <string>

#include "lib/stt/local_stt_records.h"
#include "lib/stt/stderr_line_writer.h"
#include "quorvel/common/child_process.h"
#include "quorvel/common/result.h"
#include "quorvel/common/unique_fd.h"

namespace quorvel::host {

// Names the server program to start; "QuorvelSTTServer" (found on PATH)
// unless it holds a path whose file status can be read.
inline constexpr const char* STT_SERVER_PATH_VARIABLE = "QUOR_VEL_STT_SERVER_PATH";
inline constexpr const char* STT_SERVER_PROGRAM_NAME = "QuorvelSTTServer";
// Put before each line the server writes to its standard error.
inline constexpr std::string_view STT_SERVER_STDERR_PREFIX = "[QuorvelSTTServer] ";
inline constexpr size_t STT_SERVER_STDERR_READ_BYTES = 8192;

// One running server child, used by the thread that launched it alone. Its
// standard error belongs to the forwarder thread, not to this object. If it
// ends without stop_stt_server, the child is killed and reaped.
struct SttServerProcess {
    common::ChildProcess child;
    common::UniqueFd requestPipe;   // the child's standard input
    common::UniqueFd responsePipe;  // the child's standard output
};

std::string resolve_stt_server_path();

// Starts the server with its three standard streams on pipes and a detached
// thread forwarding its standard error line by line to `host_stderr`.
// Nothing is sent: the first exchange finds out whether it is ready.
common::Result<SttServerProcess> launch_stt_server(const StderrLineWriter& host_stderr);

// One exchange with the server (see send_stt_request in
// stt_request_exchange.h) over its pipes.
common::Result<LocalSTTResponse> send_stt_request(SttServerProcess& server,
                                                  const LocalSTTRequest& request);

// Ends the child: a shutdown exchange that drops the frames still pending,
// then a wait, or SIGKILL when it cannot answer. Closes both pipes on every
// path and never fails.
void stop_stt_server(SttServerProcess& server);

// The forwarder thread's body: each line of `stderr_read` (CR before the LF
// dropped, a last line without LF included) goes to `host_stderr` after the
// prefix. Ends at the end of the stream or a read error, then closes the
// pipe; from the first line that is not UTF-8 on, nothing more is written
// but the stream is still read to its end.
void forward_stt_server_stderr(common::UniqueFd stderr_read, const StderrLineWriter& host_stderr);

}  // namespace quorvel::host

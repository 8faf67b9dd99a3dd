#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "lib/audio/stderr_line_writer.h"
#include "lib/stt/local_stt_records.h"
#include "quorvel/common/child_process.h"
#include "quorvel/common/result.h"
#include "quorvel/common/silence_limited_reader.h"
#include "quorvel/common/silence_limited_writer.h"
#include "quorvel/common/unique_fd.h"

namespace quorvel::host {

// Names the server program to start; "QuorvelSTTServer" (found on PATH)
// unless it holds a path whose file status can be read.
inline constexpr const char* STT_SERVER_PATH_VARIABLE = "QUOR_VEL_STT_SERVER_PATH";
inline constexpr const char* STT_SERVER_PROGRAM_NAME = "QuorvelSTTServer";
// Put before each line the server writes to its standard error.
inline constexpr std::string_view STT_SERVER_STDERR_PREFIX = "[QuorvelSTTServer] ";
inline constexpr size_t STT_SERVER_STDERR_READ_BYTES = 8192;

// A server from which nothing arrives for this long counts as failed, so
// that a hung server cannot hold a transcriber or the stop forever. Real
// recognition on a slow machine sends events or replies far more often.
inline constexpr int64_t STT_SERVER_SILENCE_LIMIT_SECONDS = 600;
// Overrides the limit for each server launched afterwards (tests shorten it):
// a whole number of seconds from 1 to STT_SERVER_SILENCE_LIMIT_MAX_SECONDS;
// anything else gives the default.
inline constexpr const char* STT_SERVER_SILENCE_VARIABLE = "QUORVEL_STT_SERVER_SILENCE_SECONDS";
inline constexpr int64_t STT_SERVER_SILENCE_LIMIT_MAX_SECONDS = 7 * 24 * 3600;

// One running server child, used by the thread that launched it alone. Its
// standard error belongs to the forwarder thread, not to this object. If it
// ends without stop_stt_server, the child is killed and reaped.
struct SttServerProcess {
    common::ChildProcess child;
    common::UniqueFd requestPipe;   // the child's standard input
    common::UniqueFd responsePipe;  // the child's standard output
    // How long an exchange waits for the server's next bytes.
    std::chrono::seconds silence_limit{STT_SERVER_SILENCE_LIMIT_SECONDS};
    // Set once an exchange has met the limit, reading or writing; later
    // exchanges then fail at once instead of waiting the limit again.
    bool went_silent = false;
};

// The silence limit an environment value asks for (null when unset).
std::chrono::seconds stt_server_silence_limit(const char* value);

// "the speech-to-text server sent nothing for {} seconds" ("1 second").
std::string stt_server_silence_message(std::chrono::seconds limit);
// "the speech-to-text server read nothing for {} seconds": a request that
// the server took no byte of for the limit.
std::string stt_server_not_reading_message(std::chrono::seconds limit);

// A running server's two pipes as byte streams that fail once the server
// has been silent for its limit (its request pipe is non-blocking, so only
// these streams may write to it). When either has met the limit, the
// server is marked silent as the streams go.
class SttServerStreams {
public:
    explicit SttServerStreams(SttServerProcess& server);
    SttServerStreams(const SttServerStreams&) = delete;
    SttServerStreams& operator=(const SttServerStreams&) = delete;
    ~SttServerStreams();

    common::ByteWriter& requests() { return requests_; }
    common::ByteReader& responses() { return responses_; }

private:
    SttServerProcess& server_;
    common::SilenceLimitedFdWriter requests_;
    common::SilenceLimitedFdReader responses_;
};

std::string resolve_stt_server_path();

// Starts the server with its three standard streams on pipes and a detached
// thread forwarding its standard error line by line to `host_stderr`.
// Nothing is sent: the first exchange finds out whether it is ready. The
// silence limit is read from STT_SERVER_SILENCE_VARIABLE here.
common::Result<SttServerProcess> launch_stt_server(const StderrLineWriter& host_stderr);

// One exchange with the server (see send_stt_request in
// stt_request_exchange.h) over its pipes, failing when nothing arrives, or
// the server takes no byte of the request, for its silence limit, and at
// once on a server that went silent.
common::Result<LocalSTTResponse> send_stt_request(SttServerProcess& server,
                                                  const LocalSTTRequest& request);

// Ends the child: a shutdown exchange that drops the frames still pending,
// then a wait for its exit, or SIGKILL when it cannot answer or does not
// exit within the silence limit. Closes both pipes on every path and never
// fails.
void stop_stt_server(SttServerProcess& server);

// The forwarder thread's body: each line of `stderr_read` (CR before the LF
// dropped, a last line without LF included) goes to `host_stderr` after the
// prefix. Ends at the end of the stream or a read error, then closes the
// pipe; from the first line that is not UTF-8 on, nothing more is written
// but the stream is still read to its end.
void forward_stt_server_stderr(common::UniqueFd stderr_read, const StderrLineWriter& host_stderr);

}  // namespace quorvel::host

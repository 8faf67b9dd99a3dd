#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/audio/stderr_line_writer.h"
#include "lib/stt/local_stt_records.h"
#include "lib/stt/stt_request_exchange.h"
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

// The base of every wait on a server: an exchange fails when its reply has
// not come within this limit plus the time its audio may take to recognize
// (stt_reply_wait.h), whatever else the server sends meanwhile; sooner,
// when neither the server nor its worker has used processor time for this
// long (a busy server works, a hung or stopped one does not); and a write
// fails when the server takes no byte of the request for this long. So a
// hung or babbling server cannot hold a transcriber or the stop for more
// than about this limit, or the outer bound at most.
inline constexpr int64_t STT_SERVER_SILENCE_LIMIT_SECONDS = 600;
// Overrides the limit for each server launched afterwards (tests shorten it):
// a whole number of seconds from 1 to STT_SERVER_SILENCE_LIMIT_MAX_SECONDS;
// anything else gives the default.
inline constexpr const char* STT_SERVER_SILENCE_VARIABLE = "QUORVEL_STT_SERVER_SILENCE_SECONDS";
inline constexpr int64_t STT_SERVER_SILENCE_LIMIT_MAX_SECONDS = 7 * 24 * 3600;
// How long a server that answered shutdown has to exit before it is killed
// (at most its silence limit): it has nothing left to do but end its
// worker, which takes milliseconds.
inline constexpr int64_t STT_SERVER_EXIT_WAIT_SECONDS = 5;
// How long the reply to shutdown may take: a server that answered every
// other request has only the frames left in its pipe to write, which takes
// milliseconds; one that does not answer by then is killed, losing nothing.
inline constexpr int64_t STT_SERVER_SHUTDOWN_WAIT_SECONDS = 5;

// One running server child, used by the thread that launched it alone. Its
// standard error belongs to the forwarder thread, not to this object. If it
// ends without stop_stt_server, the child is killed and reaped.
struct SttServerProcess {
    common::ChildProcess child;
    common::UniqueFd requestPipe;   // the child's standard input
    common::UniqueFd responsePipe;  // the child's standard output
    std::chrono::seconds silence_limit{STT_SERVER_SILENCE_LIMIT_SECONDS};
    // The audio pushed since the last start_session, in seconds: what the
    // reply to finalize_session may wait for.
    double session_audio_seconds = 0.0;
    // Set once an exchange has missed its bound, reading or writing: its
    // error. Later exchanges then fail with it at once instead of waiting
    // again on a server that stopped answering.
    std::optional<std::string> unresponsive{};
};

// The silence limit an environment value asks for (null when unset).
std::chrono::seconds stt_server_silence_limit(const char* value);

// "the speech-to-text server did not answer {command} within {} seconds"
// ("1 second").
std::string stt_server_unanswered_message(std::string_view command, std::chrono::seconds wait);
// "the speech-to-text server stopped working before it answered {command}:
// neither it nor its worker used processor time for {} seconds".
std::string stt_server_stopped_working_message(std::string_view command,
                                               std::chrono::seconds limit);
// "the speech-to-text server read nothing for {} seconds": a request that
// the server took no byte of for the limit.
std::string stt_server_not_reading_message(std::chrono::seconds limit);

std::string resolve_stt_server_path();

// Starts the server with its three standard streams on pipes and a detached
// thread forwarding its standard error line by line to `host_stderr`.
// Nothing is sent: the first exchange finds out whether it is ready. The
// silence limit is read from STT_SERVER_SILENCE_VARIABLE here.
common::Result<SttServerProcess> launch_stt_server(const StderrLineWriter& host_stderr);

// One exchange with the server (see send_stt_request in
// stt_request_exchange.h) over its pipes. It fails when the reply has not
// come within stt_reply_wait of the request's audio, when the server and
// its worker have used no processor time for its silence limit while the
// reply is awaited, when the server takes no byte of the request for its
// silence limit, and at once on a server that is unresponsive already.
common::Result<LocalSTTResponse> send_stt_request(SttServerProcess& server,
                                                  const LocalSTTRequest& request);

// The server as an SttExchanger: each send is the exchange above.
class SttServerExchanger final : public SttExchanger {
public:
    explicit SttServerExchanger(SttServerProcess& server) : server_(server) {}
    common::Result<LocalSTTResponse> send(const LocalSTTRequest& request) override {
        return send_stt_request(server_, request);
    }

private:
    SttServerProcess& server_;
};

// Ends the child: a shutdown exchange that drops the frames still pending,
// then a wait for its exit; SIGKILL to its group (the server and its
// worker) when it is unresponsive, does not answer within
// STT_SERVER_SHUTDOWN_WAIT_SECONDS or does not exit within
// STT_SERVER_EXIT_WAIT_SECONDS of its answer. Closes both pipes on every
// path and never fails.
void stop_stt_server(SttServerProcess& server);

// The forwarder thread's body: each line of `stderr_read` (CR before the LF
// dropped, a last line without LF included) goes to `host_stderr` after the
// prefix. Ends at the end of the stream or a read error, then closes the
// pipe; from the first line that is not UTF-8 on, nothing more is written
// but the stream is still read to its end.
void forward_stt_server_stderr(common::UniqueFd stderr_read, const StderrLineWriter& host_stderr);

}  // namespace quorvel::host

#include "lib/host/host_request_loop.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "lib/host/host_dispatch.h"
#include "lib/host/host_state.h"
#include "lib/protocol/native_host_request.h"
#include "lib/protocol/native_host_response.h"
#include "quorvel/common/line_reader.h"
#include "quorvel/common/unicode_text.h"

namespace quorvel::host {

namespace {

// Standard input, where a descriptor that is not open counts as the end of
// input rather than as a read error, and so does a termination signal: once
// `signal_fd` is readable, nothing more is read, even when a line is
// waiting.
class StandardInputReader : public common::ByteReader {
public:
    explicit StandardInputReader(int signal_fd) : signal_fd_(signal_fd) {}

    common::Result<size_t> read_some(std::span<char> buffer) override {
        for (;;) {
            pollfd watched[2] = {{STDIN_FILENO, POLLIN, 0}, {signal_fd_, POLLIN, 0}};
            const int ready = ::poll(watched, 2, -1);
            if (ready < 0) {
                if (errno == EINTR) continue;
                return common::Error::from_errno(errno);
            }
            if (watched[1].revents != 0) return size_t{0};
            // A closed descriptor shows as POLLNVAL; the read below tells.
            const ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
            if (n >= 0) return static_cast<size_t>(n);
            if (errno == EBADF) return size_t{0};
            if (errno != EINTR && errno != EAGAIN) return common::Error::from_errno(errno);
        }
    }

private:
    int signal_fd_;
};

// The request text of a line: without "\n", one "\r" before it, and the
// white space around it.
std::string_view request_text(std::string_view line) {
    if (!line.empty() && line.back() == '\n') {
        line.remove_suffix(1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    return common::trim_unicode_whitespace(line);
}

common::Status serve_requests(HostState& state, common::ByteReader& input, HostOutput& output) {
    common::LineReader lines(input);
    std::string line;
    for (;;) {
        QUORVEL_ASSIGN_OR_RETURN(const bool more, lines.read_line(line));
        if (!more) return common::Ok{};
        if (!common::is_valid_utf8(line)) {
            return common::Error("stream did not contain valid UTF-8");
        }
        const std::string_view text = request_text(line);
        if (text.empty()) continue;

        common::Result<NativeHostRequest> request = read_native_host_request(text);
        if (!request.ok()) {
            NativeHostResponse response;
            response.id = std::string(UNDECODED_REQUEST_ID);
            response.error =
                "QuorvelNativeHost could not decode the request: " + request.error().chain_text();
            QUORVEL_TRY(write_host_response(output, std::move(response)));
            continue;
        }

        DispatchResult outcome = dispatch_host_command(state, *request, output);
        if (!outcome.ok()) {
            QUORVEL_TRY(write_host_response(
                output, make_failure_response(*request, outcome.error().chain_text())));
            continue;
        }
        if (!outcome->keep_running) return common::Ok{};
    }
}

}  // namespace

common::Status run_host_request_loop(common::ByteReader& input, common::ByteWriter& output) {
    HostOutput locked_output(output);
    // The input is given up inside serve_requests; declared after the
    // output, the state and its session go before the output does.
    HostState state;
    return serve_requests(state, input, locked_output);
}

common::Status run_host_request_loop(const TerminationSignals& signals) {
    StandardInputReader input(signals.fd());
    common::FdWriter output(STDOUT_FILENO);
    return run_host_request_loop(input, output);
}

}  // namespace quorvel::host

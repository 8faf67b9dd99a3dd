#pragma once

#include "lib/host/termination_signals.h"
#include "quorvel/common/byte_stream.h"
#include "quorvel/common/result.h"

namespace quorvel::host {

// The host's main loop over its standard input and output: one request per
// line, every response and event written as one line. Returns at the end of
// input, at one of the termination signals (seen when the loop next reads:
// a command under way, a stop too, runs to its end first) or after a
// successful shutdown; an error ends it when the input is not UTF-8, a read
// fails, or a write fails. A session still active at the end is released,
// never finalized.
common::Status run_host_request_loop(const TerminationSignals& signals);

// The same loop over other streams (tests, fuzzing).
common::Status run_host_request_loop(common::ByteReader& input, common::ByteWriter& output);

}  // namespace quorvel::host

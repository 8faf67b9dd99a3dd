#pragma once

#include "quorvel/common/byte_stream.h"
#include "quorvel/common/result.h"

namespace quorvel::host {

// The host's main loop over its standard input and output: one request per
// line, every response and event written as one line. Returns at the end of
// input or after a successful shutdown; an error ends it when the input is
// not UTF-8, a read fails, or a write fails. A session still active at the
// end is released, never finalized.
common::Status run_host_request_loop();

// The same loop over other streams (tests, fuzzing).
common::Status run_host_request_loop(common::ByteReader& input, common::ByteWriter& output);

}  // namespace quorvel::host

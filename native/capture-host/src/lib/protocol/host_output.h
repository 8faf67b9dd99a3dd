#pragma once

#include <string>

#include "quorvel/common/byte_stream.h"
#include "quorvel/common/result.h"

namespace quorvel::host {

// The host's standard output while the request loop holds it: every
// response and event line goes through the one HostOutput the loop owns,
// so nothing else can interleave with it.
class HostOutput {
public:
    explicit HostOutput(common::ByteWriter& sink) : sink_(sink) {}
    HostOutput(const HostOutput&) = delete;
    HostOutput& operator=(const HostOutput&) = delete;

    // Writes `json`, then "\n", then flushes. A failure may leave the line
    // incomplete.
    common::Status write_message(std::string json);

private:
    common::ByteWriter& sink_;
};

}  // namespace quorvel::host

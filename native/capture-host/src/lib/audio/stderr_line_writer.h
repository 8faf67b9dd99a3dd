#pragma once

#include <memory>
#include <string_view>

#include "lib/audio/host_stderr_prefix.h"
#include "quorvel/common/unique_fd.h"

namespace quorvel::host {

// The host's standard error, one whole line at a time: lines written from
// different threads never mix. Copies share one lock and one sink, so a
// detached thread can keep a copy for as long as it runs.
class StderrLineWriter {
public:
    // Writes to the process's standard error.
    StderrLineWriter();
    // Writes to `sink` instead, which the writer's copies own together.
    explicit StderrLineWriter(common::UniqueFd sink);

    // Writes `prefix`, `line` and a line feed under the lock; write errors
    // are ignored, as nothing could report them.
    void write_line(std::string_view prefix, std::string_view line) const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace quorvel::host

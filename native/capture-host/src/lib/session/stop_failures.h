#pragma once

#include <optional>
#include <string>

#include "lib/audio/stderr_line_writer.h"
#include "quorvel/common/result.h"

namespace quorvel::host {

// The failures of the stop's steps that let the meeting's files still be
// written with what the other steps gave: the first is the stop's answer
// and the note of its metadata; each later one goes to standard error, so
// that none is hidden.
class StopFailures {
public:
    explicit StopFailures(const StderrLineWriter& host_stderr) : host_stderr_(host_stderr) {}

    void add(common::Error error);
    // Adds the error of a failed step; does nothing for one that succeeded.
    void add(common::Status status);

    bool any() const { return first_.has_value(); }
    // The text the stop answers with: the first failure with its causes.
    std::optional<std::string> first_text() const;
    common::Status outcome() const;

private:
    const StderrLineWriter& host_stderr_;
    std::optional<common::Error> first_;
};

}  // namespace quorvel::host

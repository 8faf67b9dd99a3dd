#pragma once

#include <optional>
#include <string>

namespace quorvel::host {

// What a resumed session keeps from its start to its stop.
struct ResumeInfo {
    // "take-{unix seconds at session start}"
    std::string takeId;
    // resume-base.wav when the earlier recording was decoded or copied into it.
    std::optional<std::string> basePath;
    // Where the new material starts on the meeting's time line; at least 0.
    double offsetSeconds = 0.0;

    bool operator==(const ResumeInfo&) const = default;
};

}  // namespace quorvel::host

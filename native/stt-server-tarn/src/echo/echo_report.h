#pragma once

#include <cstdint>
#include <string>

namespace quorvel::stt {

// The outcome of echo removal. When not applied every number is 0.
struct EchoReport {
    double lagMilliseconds = 0.0;
    uint64_t matchingWindows = 0;
    double processedSeconds = 0.0;
    float peakCorrelation = 0.0f;
    bool applied = false;
};

// The report line: one compact JSON object with the keys applied,
// lagMilliseconds, matchingWindows, peakCorrelation, processedSeconds, then
// a line feed.
std::string write_echo_report(const EchoReport& report);

}  // namespace quorvel::stt

/*
 * Formats the outcome of an echo-removal run as one line of JSON, with its keys in a fixed order.
 */
#include "echo/echo_report.h"

#include "quorvel/common/json_writer.h"

namespace quorvel::stt {

std::string write_echo_report(const EchoReport& report) {
    std::string line;
    common::JsonWriter writer(line);
    writer.begin_object();
    writer.key("applied").bool_value(report.applied);
    writer.key("lagMilliseconds").f64_value(report.lagMilliseconds);
    writer.key("matchingWindows").uint_value(report.matchingWindows);
    // Written as a float to get the shortest float digits: 0.1f gives 0.1, where widening it to
    // double first would give 0.10000000149011612.
    writer.key("peakCorrelation").f32_value(report.peakCorrelation);
    writer.key("processedSeconds").f64_value(report.processedSeconds);
    writer.end_object();
    line += '\n';
    return line;
}

}  // namespace quorvel::stt

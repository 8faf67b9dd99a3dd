/*
 * Compares report lines with their exact text, since the key order, the number format and the
 * final line feed are all part of the output. Two tests compare whole lines, and a table of values
 * checks how floats and doubles are spelled at the edges of plain notation.
 */
#include "echo/echo_report.h"

#include <gtest/gtest.h>

#include <limits>

namespace quorvel::stt {
namespace {

TEST(EchoReportLine, NotAppliedReportHasEveryNumberZero) {
    // The count is an integer and prints as 0, while the floating-point zeros keep a decimal part
    // as 0.0.
    EXPECT_EQ(write_echo_report(EchoReport{}),
              "{\"applied\":false,\"lagMilliseconds\":0.0,\"matchingWindows\":0,"
              "\"peakCorrelation\":0.0,\"processedSeconds\":0.0}\n");
}

TEST(EchoReportLine, AppliedReportKeepsKeyOrderAndShortestFloats) {
    EchoReport report;
    report.applied = true;
    // 105 samples at 16 kHz, a value that binary floating point holds exactly.
    report.lagMilliseconds = 6.5625;
    report.matchingWindows = 17;
    report.peakCorrelation = 0.1f;
    report.processedSeconds = 93.0;
    EXPECT_EQ(write_echo_report(report),
              "{\"applied\":true,\"lagMilliseconds\":6.5625,\"matchingWindows\":17,"
              "\"peakCorrelation\":0.1,\"processedSeconds\":93.0}\n");
}

// Each case carries a float and a double, because the two types change to scientific notation at
// different sizes.
struct FloatCase {
    float peak;
    double seconds;
    const char* peak_text;
    const char* seconds_text;
};

class EchoReportFloats : public testing::TestWithParam<FloatCase> {};

TEST_P(EchoReportFloats, PlainWithinTheExponentWindowElseScientific) {
    EchoReport report;
    report.peakCorrelation = GetParam().peak;
    report.processedSeconds = GetParam().seconds;
    const std::string line = write_echo_report(report);
    // The comma, and the closing brace after the last key below, make the match cover the whole
    // number; without them 1e-7 would also match the start of 1e-70.
    EXPECT_NE(line.find(std::string("\"peakCorrelation\":") + GetParam().peak_text + ","),
              std::string::npos)
        << line;
    EXPECT_NE(line.find(std::string("\"processedSeconds\":") + GetParam().seconds_text + "}"),
              std::string::npos)
        << line;
}

// The first two cases sit on both sides of the lower limit: 1e-6 is plain as a float but
// scientific as a double. The next two do the same for large values. Negative zero keeps its sign,
// and NaN and infinity become null because JSON has no number for them.
INSTANTIATE_TEST_SUITE_P(Cases, EchoReportFloats,
                         testing::Values(FloatCase{1e-6f, 1e-5, "0.000001", "0.00001"},
                                         FloatCase{1e-7f, 1e-6, "1e-7", "1e-6"},
                                         FloatCase{123.25f, 1e15, "123.25", "1000000000000000.0"},
                                         FloatCase{1e13f, 2.5e16, "1e+13", "2.5e+16"},
                                         FloatCase{3.4028235e38f, -0.0, "3.4028235e+38", "-0.0"},
                                         FloatCase{-0.61f, 12.34, "-0.61", "12.34"},
                                         FloatCase{std::numeric_limits<float>::quiet_NaN(),
                                                   std::numeric_limits<double>::infinity(), "null",
                                                   "null"}));

}  // namespace
}  // namespace quorvel::stt

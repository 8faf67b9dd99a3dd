/*
 * Tables of small texts pin down how the transcript scans treat damaged, blank and oddly ended
 * lines, and a row that fails does not stop the rows after it, since EXPECT_EQ lets the test go
 * on.
 */
#include "lib/resume/transcript_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::host {
namespace {

TEST(TranscriptScan, EndIsTheLargestNumericEndOfTheObjectLines) {
    struct Case {
        std::string name;
        std::string text;
        double end;
    };
    // The rejected lines carry larger figures than the good one (99, 80 and "90" against 4.5, or
    // 70 against 2), so a scan that let one through would return it and fail the row.
    const std::vector<Case> cases = {
        {"empty", "", 0.0},
        {"integer end counts as float", R"({"endTimeSeconds":7})", 7.0},
        {"largest wins, order aside",
         "{\"endTimeSeconds\":12.5}\n{\"endTimeSeconds\":62.25}\n{\"endTimeSeconds\":3}\n", 62.25},
        {"blank, invalid, non-object and keyless lines skipped",
         "\n   \nnot json\n[{\"endTimeSeconds\":99}]\n{\"startTimeSeconds\":80}\n"
         "{\"endTimeSeconds\":\"90\"}\n{\"endTimeSeconds\":null}\n{\"endTimeSeconds\":4.5}",
         4.5},
        {"a line with trailing text is invalid",
         "{\"endTimeSeconds\":50} x\n{\"endTimeSeconds\":1}", 1.0},
        {"carriage return before the line feed", "{\"endTimeSeconds\":8.0}\r\n", 8.0},
        {"negative ends never pass 0", "{\"endTimeSeconds\":-3}", 0.0},
        {"bytes that are not UTF-8 spoil only their line",
         "{\"text\":\"\xff\",\"endTimeSeconds\":70}\n{\"endTimeSeconds\":2}", 2.0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(scan_transcript_end_seconds(c.text), c.end) << c.name;
    }
}

TEST(TranscriptScan, CountsLinesHoldingMoreThanWhiteSpace) {
    struct Case {
        std::string text;
        uint64_t count;
    };
    // Text after the last line feed is visited as an empty line and not counted, so three letters
    // give 3 with or without a closing line feed.
    const std::vector<Case> cases = {
        {"", 0},          {"a\nb\nc", 3},
        {"a\nb\nc\n", 3}, {"\n \t\n\xe3\x80\x80\na\n", 1},  // U+3000 is white space
        {"\xff\n", 1},
    };
    for (const Case& c : cases) EXPECT_EQ(count_transcript_lines(c.text), c.count) << c.text;
}

}  // namespace
}  // namespace quorvel::host

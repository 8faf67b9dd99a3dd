// The host program over its standard streams: line handling, decode and
// dispatch failures, and how it ends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/host_line_client.h"

namespace quorvel::testing_support {
namespace {

// Names the built host and leaves the other options at their defaults. Each test starts its own
// process from these options, talks to it in lines over its standard streams, and then checks the
// answers, the exit status and often the error output. No state passes between tests, because a
// host that has ended cannot be reused.
HostLineClient::Options host_options() {
    HostLineClient::Options options;
    options.program = QUORVEL_NATIVE_HOST_PATH;
    return options;
}

// The id is fixed, since a request that fails to decode is answered as "unknown". The error string
// is left open for decode_failure to finish.
const std::string DECODE_FAILURE =
    R"({"type":"response","id":"unknown","ok":false,"error":"QuorvelNativeHost could not decode the request: )";

// Closes the string and the object and adds the line feed that ends an answer. The message is
// inserted as it stands, so quotes in it must already be escaped for JSON, as in the case of the
// bare string "capabilities".
std::string decode_failure(const std::string& reader_message) {
    return DECODE_FAILURE + reader_message + "\"}\n";
}

// Builds balanced brackets, so a depth of 2 gives [[]]. The depth must not be negative, as the
// cast would turn it into a huge length.
std::string nested_arrays(int depth) {
    return std::string(static_cast<size_t>(depth), '[') +
           std::string(static_cast<size_t>(depth), ']');
}

TEST(HostRequestLoop, AnswersEachLineWithItsExactResponse) {
    // Ends right before the value of "x", so the nth bracket appended to it stands at column size
    // + n. The expected column of the recursion error relies on this.
    const std::string nesting_prefix = R"({"id":"n","command":"audioLevel","x":)";
    struct Case {
        std::string line;
        std::string response;
    };
    // Columns count from 1 and point at the byte where reading stopped: the request with
    // "Capabilities" has 20 bytes before that value, whose 14 bytes with quotes end at column 34.
    // In the array form, six elements are too few and seven are accepted, so only the eighth may
    // be left out.
    const std::vector<Case> cases = {
        {"{}", decode_failure("missing field `id` at line 1 column 2")},
        {R"({"id":"1","command":"capabilities"}{"id":"2"})",
         decode_failure("trailing characters at line 1 column 36")},
        {R"("capabilities")",
         decode_failure(R"(invalid type: string \"capabilities\", expected struct )"
                        "NativeHostRequest at line 1 column 14")},
        {R"({"id":"1","command":"Capabilities"})",
         decode_failure("unknown variant `Capabilities`, expected one of `capabilities`, "
                        "`audioLevel`, `drainLiveTranscript`, `startSession`, `stopSession`, "
                        "`shutdown` at line 1 column 34")},
        // A readable id is still answered as "unknown".
        {R"({"id":"1","command":"stopSession","resume":null})",
         decode_failure("invalid type: null, expected a boolean at line 1 column 47")},
        {R"({"id":"c","command":"startSession","transcriptionConfiguration":)"
         R"({"modelIdentifier":"m","modelPath":"p","chunkDurationSeconds":null}})",
         decode_failure("invalid type: null, expected f64 at line 1 column 130")},
        {R"(["1","capabilities",null,null,null,null])",
         decode_failure("invalid length 6, expected struct NativeHostRequest with 8 elements at "
                        "line 1 column 40")},
        {R"(["1","capabilities",null,null,null,null,null,false,1])",
         decode_failure("trailing characters at line 1 column 52")},
        {R"({"id":"2","command":{"shutdown":null,"x":null}})",
         decode_failure("expected value at line 1 column 37")},
        // The request's object is the first level: 127 arrays in it reach the
        // limit of 128, 126 stay below it.
        {nesting_prefix + nested_arrays(127) + "}",
         decode_failure("recursion limit exceeded at line 1 column " +
                        std::to_string(nesting_prefix.size() + 127))},
        {nesting_prefix + nested_arrays(126) + "}",
         R"({"type":"response","id":"n","ok":true,"payload":{"audioLevel":0.0}})"
         "\n"},
        // Answers carry the request's id, whatever the member order.
        {R"({"command":{"stopSession" : null},"id":"s-1"})",
         R"({"type":"response","id":"s-1","ok":false,"error":"There is no active recording session."})"
         "\n"},
        {R"(["7","drainLiveTranscript",null,null,null,null,null])",
         R"({"type":"response","id":"7","ok":true,"payload":{"liveSegments":[],"provisionalSegments":[]}})"
         "\n"},
    };

    // One host serves all the cases, so each failure must also leave it able to answer the next
    // line.
    HostLineClient host(host_options());
    for (const Case& c : cases) {
        EXPECT_EQ(host.exchange(c.line), c.response) << c.line;
    }
    EXPECT_EQ(host.exchange(R"({"id":"end","command":"shutdown"})"),
              "{\"type\":\"response\",\"id\":\"end\",\"ok\":true}\n");
    EXPECT_EQ(host.wait_exit(), 0);
    // Decode failures are reported in the answers alone, not in the error output as well.
    EXPECT_EQ(host.read_stderr(), "");
}

TEST(HostRequestLoop, BlankAndWhiteSpaceLinesGetNoAnswer) {
    HostLineClient host(host_options());
    // Empty, spaces and tabs, U+00A0 alone, U+3000 with CR LF.
    ASSERT_TRUE(host.send_raw("\n  \t \n\xC2\xA0\n\xE3\x80\x80\r\n"));
    // An answer to one of the four blank lines would be read here first and break the exact match.
    EXPECT_EQ(host.exchange(R"({"id":"a","command":"audioLevel"})"),
              R"({"type":"response","id":"a","ok":true,"payload":{"audioLevel":0.0}})"
              "\n");
    // The end of input is what ends this host, as no shutdown is sent.
    host.close_input();
    EXPECT_EQ(host.read_rest(), "");
    EXPECT_EQ(host.wait_exit(), 0);
}

TEST(HostRequestLoop, ShutdownOverCrLfEndsWithStatusZeroAndReadsNoFurther) {
    HostLineClient host(host_options());
    ASSERT_TRUE(
        host.send_raw("{\"id\":\"q\",\"command\":\"shutdown\"}\r\n"
                      "{\"id\":\"after\",\"command\":\"capabilities\"}\n"));
    // Both requests were sent together and the input is still open here, so the shutdown itself
    // must end the host, with the second request left unanswered.
    EXPECT_EQ(host.read_rest(), "{\"type\":\"response\",\"id\":\"q\",\"ok\":true}\n");
    EXPECT_EQ(host.wait_exit(), 0);
}

TEST(HostRequestLoop, LastLineWithoutLineFeedIsAnsweredBeforeTheEndOfInput) {
    HostLineClient host(host_options());
    // Sent raw so that no line feed follows; the spaces around the object must not disturb
    // decoding. The refusal over the title shows that the request was decoded and dispatched.
    ASSERT_TRUE(host.send_raw(R"(  {"id":"last","command":"startSession"} )"));
    host.close_input();
    EXPECT_EQ(
        host.read_rest(),
        R"({"type":"response","id":"last","ok":false,"error":"A recording title is required."})"
        "\n");
    EXPECT_EQ(host.wait_exit(), 0);
    EXPECT_EQ(host.read_stderr(), "");
}

TEST(HostRequestLoop, BytesThatAreNotUtf8EndWithStatusOneAndTheReport) {
    // A lone continuation byte inside a string, and a truncated sequence at
    // the very end of the input.
    for (const std::string& bytes : {std::string("{\"id\":\"\x80\",\"command\":\"shutdown\"}\n"),
                                     std::string("{\"id\":\"x\"}\xE3\x80")}) {
        // Each input ends its host, so each needs a new one.
        HostLineClient host(host_options());
        ASSERT_TRUE(host.send_raw(bytes));
        host.close_input();
        // Not even a decode failure is answered: the bytes are checked before the line is read as
        // JSON. Otherwise the second input, which has no command, would get a "missing field"
        // answer.
        EXPECT_EQ(host.read_rest(), "");
        EXPECT_EQ(host.wait_exit(), 1);
        EXPECT_EQ(host.read_stderr(), "Error: stream did not contain valid UTF-8\n");
    }
}

TEST(HostRequestLoop, ClosedStandardOutputEndsWithStatusOne) {
    HostLineClient host(host_options());
    // Closed before the request is sent, so that writing the answer is what fails.
    host.close_output();
    ASSERT_TRUE(host.send_line(R"({"id":"1","command":"capabilities"})"));
    // Status 1 means that the host handled the failed write itself; death by a signal would show
    // as a negative status.
    EXPECT_EQ(host.wait_exit(), 1);
    // The report comes last; without a reachable sound server, the device
    // lists' reason comes before it.
    const std::string report = host.read_stderr();
    // The leading line feed requires the report to be a line of its own; the second form covers a
    // report with nothing before it.
    EXPECT_TRUE(report.ends_with("\nError: Broken pipe (os error 32)\n") ||
                report == "Error: Broken pipe (os error 32)\n")
        << report;
}

TEST(HostRequestLoop, StandardInputThatIsNotOpenCountsAsEndOfInput) {
    HostLineClient::Options options = host_options();
    options.program = "/bin/sh";
    // The shell takes the argument after the script as $0, closes its standard input with <&- and
    // is replaced by the host through exec, so the status read below is the host's own.
    options.args = {"-c", "exec \"$0\" <&-", QUORVEL_NATIVE_HOST_PATH};
    HostLineClient host(options);
    // The input is not closed from this side first; the host has to find the end by itself.
    EXPECT_EQ(host.read_rest(), "");
    EXPECT_EQ(host.wait_exit(), 0);
    EXPECT_EQ(host.read_stderr(), "");
}

}  // namespace
}  // namespace quorvel::testing_support

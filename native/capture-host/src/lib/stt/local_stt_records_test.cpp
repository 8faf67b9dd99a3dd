/*
 * Pins the exact JSON text of requests and the reading of responses, including the error text for
 * payloads that must be refused. Request tests fill a LocalSTTRequest and compare the output of
 * `written` as a whole, so member order, escapes and number forms all count. Response tests feed
 * literal payloads to read_local_stt_response and check the decoded members or the message with
 * its column.
 */
#include "lib/stt/local_stt_records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace quorvel::host {
namespace {

// Starts from an empty string, since write_local_stt_request appends.
std::string written(const LocalSTTRequest& request) {
    std::string out;
    write_local_stt_request(out, request);
    return out;
}

TEST(LocalSTTRequest, PushCarriesSamplesAsShortest32BitDecimalsOfPcm16Over32768) {
    // Covers silence, both ends of the range, the smallest step and a value with no short decimal:
    // 16384 gives 0.5, -32768 gives -1.0, 32767 gives 0.9999695 and 12345 gives 0.3767395.
    const std::vector<int16_t> pcm{0, 16384, -32768, 1, 12345, 32767};
    LocalSTTRequest request;
    request.id = "native-host-microphone-live-chunk-3-1700000000";
    request.command = "push_audio_chunk";
    request.sessionID = "native-host-microphone-live-1699999990";
    request.pcmSamples = pcm16_to_request_samples(pcm);
    request.sampleRate = 48000.0;
    EXPECT_EQ(written(request),
              "{\"version\":4,\"id\":\"native-host-microphone-live-chunk-3-1700000000\","
              "\"command\":\"push_audio_chunk\","
              "\"sessionID\":\"native-host-microphone-live-1699999990\","
              "\"pcmSamples\":[0.0,0.5,-1.0,0.000030517578,0.3767395,0.9999695],"
              "\"sampleRate\":48000.0}");
}

TEST(LocalSTTRequest, MembersInFixedOrderAndOnlyWhenSet) {
    CaptureTranscriptionConfiguration configuration;
    configuration.modelIdentifier = "base";
    // Quotes and backslashes must be escaped, whereas the slashes and the ü go out unchanged.
    configuration.modelPath = "/models/a \"b\"\\c/ü.bin";
    configuration.emitPreviewSegments = false;
    configuration.chunkDurationSeconds = 0.5;
    // Large enough to be written with an exponent, as 1e+16.
    configuration.previewBacklogSeconds = 1e16;

    LocalSTTRequest start;
    start.id = "s";
    start.command = "start_session";
    start.sessionID = "tab\there";
    start.configuration = configuration;
    // Left without its closing brace so that the same text serves twice: once closed at once, and
    // once with initialPrompt added as the last member.
    const std::string config_json =
        "{\"modelIdentifier\":\"base\",\"modelPath\":\"/models/a \\\"b\\\"\\\\c/ü.bin\","
        "\"emitPreviewSegments\":false,\"speakerLabelingMode\":\"local\","
        "\"language\":\"auto:ko,en\",\"chunkDurationSeconds\":0.5,"
        "\"previewBacklogSeconds\":1e+16";
    EXPECT_EQ(written(start),
              "{\"version\":4,\"id\":\"s\",\"command\":\"start_session\","
              "\"sessionID\":\"tab\\there\",\"configuration\":" +
                  config_json + "}}");

    start.configuration->initialPrompt = "line\nbreak\x01";
    EXPECT_EQ(written(start),
              "{\"version\":4,\"id\":\"s\",\"command\":\"start_session\","
              "\"sessionID\":\"tab\\there\",\"configuration\":" +
                  config_json + ",\"initialPrompt\":\"line\\nbreak\\u0001\"}}");

    // Nothing optional is set, so the text ends after the command; unset members do not appear as
    // null.
    LocalSTTRequest shutdown;
    shutdown.id = "native-host-shutdown-0";
    shutdown.command = "shutdown";
    EXPECT_EQ(written(shutdown),
              "{\"version\":4,\"id\":\"native-host-shutdown-0\",\"command\":\"shutdown\"}");

    // Members the host never sets still have their place and forms.
    LocalSTTRequest every;
    // Differs from the protocol constant to show that the writer takes the version from the
    // request.
    every.version = -4;
    every.id = "i";
    every.command = "transcribe_file";
    every.filePath = "/a.wav";
    // Neither NaN nor infinity exists in JSON. Each becomes null in its place, so the array keeps
    // its length and sampleRate its key, unlike a member that is not set.
    every.pcmSamples = std::vector<float>{std::numeric_limits<float>::quiet_NaN()};
    every.sampleRate = std::numeric_limits<double>::infinity();
    every.isPreview = true;
    // Small, yet still written as a plain decimal without an exponent.
    every.chunkStartTimeSeconds = 0.00001;
    EXPECT_EQ(written(every),
              "{\"version\":-4,\"id\":\"i\",\"command\":\"transcribe_file\","
              "\"filePath\":\"/a.wav\",\"pcmSamples\":[null],\"sampleRate\":null,"
              "\"isPreview\":true,\"chunkStartTimeSeconds\":0.00001}");
}

TEST(LocalSTTResponse, ReadsTheServerFormSkippingWhatTheHostIgnores) {
    // White space before and after the object is accepted, here a space and a CRLF. Unknown
    // members are skipped at both levels: "health" and "runtimeState" in the response, "extra" in
    // the segment. A whole number such as the start time 1 reads into a double, and null for an
    // optional member counts as absent.
    auto reply = read_local_stt_response(
        " {\"version\":4,\"id\":\"r\",\"success\":true,\"health\":{\"issues\":[]},"
        "\"segments\":[{\"id\":\"a\",\"sessionID\":\"s\",\"chunkID\":null,\"eventType\":\"final_"
        "segment\",\"retryState\":\"completed\",\"startTimeSeconds\":1,\"endTimeSeconds\":2.5,"
        "\"text\":\"hi\",\"isPreview\":false,\"extra\":[1,{}]}],"
        "\"runtimeState\":{\"preparedModelIdentifier\":null,\"activeSessionID\":null},"
        "\"event\":null,\"error\":null}\r\n");
    ASSERT_TRUE(reply.ok()) << reply.error().chain_text();
    EXPECT_EQ(reply->version, 4);
    EXPECT_EQ(reply->id, "r");
    EXPECT_TRUE(reply->success);
    EXPECT_FALSE(reply->event.has_value());
    EXPECT_FALSE(reply->error.has_value());
    // Must stop the test on a mismatch, because front() on an empty vector is undefined.
    ASSERT_EQ(reply->segments->size(), 1u);
    const LocalSTTSegment& segment = reply->segments->front();
    EXPECT_EQ(segment.id, "a");
    EXPECT_EQ(segment.sessionID, "s");
    EXPECT_FALSE(segment.chunkID.has_value());
    EXPECT_EQ(segment.eventType, "final_segment");
    EXPECT_EQ(segment.retryState, "completed");
    EXPECT_EQ(segment.startTimeSeconds, 1.0);
    EXPECT_EQ(segment.endTimeSeconds, 2.5);
    EXPECT_EQ(segment.text, "hi");

    // The version comes after the id and success here, and the event carries a "progress" object
    // that has no member to go to.
    auto event = read_local_stt_response(
        "{\"id\":\"streaming-events\",\"success\":true,\"version\":4,\"event\":{\"eventType\":"
        "\"progress\",\"sessionID\":\"s\",\"progress\":{\"queuedChunkCount\":1}}}");
    ASSERT_TRUE(event.ok()) << event.error().chain_text();
    EXPECT_EQ(event->event->eventType, "progress");
    EXPECT_FALSE(event->event->segment.has_value());

    auto failure = read_local_stt_response(
        "{\"version\":4,\"id\":\"r\",\"success\":false,\"error\":{\"message\":\"m\",\"code\":"
        "\"c\"}}");
    ASSERT_TRUE(failure.ok());
    EXPECT_EQ(failure->error->code, "c");
    EXPECT_EQ(failure->error->message, "m");
}

TEST(LocalSTTResponse, RefusesFramesThatAreNotOneValidResponse) {
    // Complete except for isPreview, to show that required members are enforced inside the list of
    // segments too.
    const std::string segment_without_preview =
        "{\"id\":\"a\",\"text\":\"t\",\"startTimeSeconds\":0,\"endTimeSeconds\":1}";
    // The columns tell when each fault is noticed. A missing member is known only at the closing
    // brace of its object: column 22 is the end of the 22-character payload, and column 61 is the
    // inner brace of the event. A repeated key is reported at the end of that key, column 41, a
    // wrong type at the end of the value, column 14, and a second document at its first character,
    // column 38.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{\"version\":4,\"id\":\"r\"}", "missing field `success` at line 1 column 22"},
        {"{\"version\":4,\"id\":\"r\",\"success\":true,\"id\":\"x\"}",
         "duplicate field `id` at line 1 column 41"},
        {"{\"version\":\"4\",\"id\":\"r\",\"success\":true}",
         "invalid type: string \"4\", expected i32 at line 1 column 14"},
        {"{\"version\":4,\"id\":\"r\",\"success\":true,\"segments\":[" + segment_without_preview +
             "]}",
         "missing field `isPreview` at line 1 column 110"},
        {"{\"version\":4,\"id\":\"r\",\"success\":true}{}",
         "trailing characters at line 1 column 38"},
        {"{\"version\":4,\"id\":\"r\",\"success\":true,\"event\":{\"segment\":null}}",
         "missing field `eventType` at line 1 column 61"},
    };
    for (const auto& [payload, message] : cases) {
        auto read = read_local_stt_response(payload);
        ASSERT_FALSE(read.ok()) << payload;
        EXPECT_EQ(read.error().chain_text(), message) << payload;
    }
}

}  // namespace
}  // namespace quorvel::host

// Exact bytes of the lines and records the host writes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "lib/protocol/capture_metrics.h"
#include "lib/protocol/host_output_test_support.h"
#include "lib/protocol/native_host_event.h"
#include "lib/protocol/native_host_response.h"
#include "lib/protocol/transcript_segment.h"

namespace quorvel::host {
namespace {

// Runs one record writer on its own, without the line feed or the outer "type" object that
// HostOutput lines have. `write` is passed as a plain function, such as write_transcript_segment.
template <typename Record, typename Write>
std::string json_of(const Record& record, Write write) {
    std::string text;
    common::JsonWriter writer(text);
    write(writer, record);
    return text;
}

// Goes through HostOutput, so the result is the full line with its line feed. EXPECT_TRUE is used
// because the ASSERT macros need a function that returns void.
std::string response_line(const NativeHostResponse& response) {
    testing_support::StringWriter sink;
    HostOutput output(sink);
    EXPECT_TRUE(write_host_response(output, response).ok());
    return sink.text;
}

TEST(TranscriptSegment, WritesEscapesAndLeavesOutAbsentMembers) {
    TranscriptSegment full;
    full.id = "seg-1";
    full.sessionID = "live-system";
    full.chunkID = "chunk-3";
    full.eventType = "final_segment";
    full.retryState = "none";
    full.startTimeSeconds = 1.5;
    full.endTimeSeconds = 3.0;
    // Covers three cases: the tab and the quotes must be escaped, while the two UTF-8 bytes of the
    // accented letter pass through unchanged.
    full.text = "Tab\there \"quoted\" caf\xC3\xA9";
    full.source = "microphone";
    full.speakerId = "speaker-you";
    full.speakerLabel = "You";
    full.isPreview = true;
    // Raw strings do not process escapes, so the \t here is a backslash and a letter, as in the
    // output. For the same reason the two UTF-8 bytes stand in an ordinary literal between the raw
    // ones.
    EXPECT_EQ(json_of(full, write_transcript_segment),
              R"({"id":"seg-1","sessionID":"live-system","chunkID":"chunk-3",)"
              R"("eventType":"final_segment","retryState":"none","startTimeSeconds":1.5,)"
              R"("endTimeSeconds":3.0,"text":"Tab\there \"quoted\" caf)"
              "\xC3\xA9"
              R"(","source":"microphone","speakerId":"speaker-you","speakerLabel":"You",)"
              R"("isPreview":true})");

    // Leaves the optional members unset to show that they disappear, whereas the start time and
    // isPreview are still written with their defaults, 0.0 and false.
    TranscriptSegment minimal;
    minimal.id = "s";
    minimal.endTimeSeconds = 1e16;
    minimal.text = "\x01\x7F";
    EXPECT_EQ(json_of(minimal, write_transcript_segment),
              "{\"id\":\"s\",\"startTimeSeconds\":0.0,\"endTimeSeconds\":1e+16,"
              "\"text\":\"\\u0001\x7F\",\"isPreview\":false}");
}

// Unlike a transcript segment, metrics keep the key of an absent value: the device name is left
// unset here and must appear as null.
TEST(CaptureMetrics, WritesAllElevenMembersWithNullsForUnknownNames) {
    CaptureMetrics metrics;
    metrics.audioBufferCount = 100;
    metrics.microphoneBufferCount = 99;
    metrics.audioSampleCount = 51200;
    metrics.microphoneSampleCount = 47520;
    metrics.microphoneSampleRate = 48000.0;
    metrics.microphoneChannels = 1;
    metrics.microphoneSampleFormat = "F32";
    metrics.microphonePeakAmplitude = 32767;
    // A NaN level must also give null, since a bare NaN would make the line invalid JSON.
    metrics.microphoneRmsAmplitude = std::numeric_limits<double>::quiet_NaN();
    metrics.microphoneNonzeroSampleCount = 47000;
    EXPECT_EQ(
        json_of(metrics, write_capture_metrics),
        R"({"audioBufferCount":100,"microphoneBufferCount":99,"audioSampleCount":51200,)"
        R"("microphoneSampleCount":47520,"microphoneSampleRate":48000.0,)"
        R"("microphoneChannels":1,"microphoneDeviceName":null,"microphoneSampleFormat":"F32",)"
        R"("microphonePeakAmplitude":32767,"microphoneRmsAmplitude":null,)"
        R"("microphoneNonzeroSampleCount":47000})");
}

TEST(NativeHostResponse, LinesCarryOnlyThePresentMembers) {
    NativeHostResponse bare;
    bare.id = "7";
    bare.ok = true;
    EXPECT_EQ(response_line(bare), "{\"type\":\"response\",\"id\":\"7\",\"ok\":true}\n");

    // A payload that is present but has no members is written as {}, which differs from the
    // missing key of the bare response above.
    NativeHostResponse empty_payload = bare;
    empty_payload.payload.emplace();
    EXPECT_EQ(response_line(empty_payload),
              "{\"type\":\"response\",\"id\":\"7\",\"ok\":true,\"payload\":{}}\n");

    // The quote in the id and the line feed in the message must both be escaped. A raw line feed
    // would split the response in two, as each message takes one line.
    NativeHostRequest request;
    request.id = "r\"1";
    EXPECT_EQ(response_line(make_failure_response(request, "failed: because\nof this")),
              "{\"type\":\"response\",\"id\":\"r\\\"1\",\"ok\":false,"
              "\"error\":\"failed: because\\nof this\"}\n");
}

// The level must be formatted as a float, without widening it to double first. 16384/32767 is
// stored as exactly 0.5000152587890625, and 0.50001526 is the shortest text that reads back as
// that float; a double would show all the digits.
TEST(NativeHostResponse, AudioLevelIsWrittenAsA32BitFloat) {
    const std::vector<std::pair<float, std::string>> levels = {
        {0.0f, "0.0"},
        {16384.0f / 32767.0f, "0.50001526"},
        {1.0f, "1.0"},
        {0.5f, "0.5"},
        {std::numeric_limits<float>::quiet_NaN(), "null"},
    };
    for (const auto& [level, text] : levels) {
        NativeHostResponse response;
        response.id = "a";
        response.ok = true;
        // emplace makes an empty payload and returns it, so audioLevel is the one member present.
        response.payload.emplace().audioLevel = level;
        EXPECT_EQ(response_line(response),
                  "{\"type\":\"response\",\"id\":\"a\",\"ok\":true,\"payload\":{\"audioLevel\":" +
                      text + "}}\n");
    }
}

// The members are set in the reverse of the order expected below, which shows that the writer
// decides the order and not the assignments.
TEST(NativeHostResponse, PayloadMembersComeInTheirFixedOrder) {
    NativeHostPayload payload;
    // An empty list that is present must be written as [], not left out like an absent one.
    payload.provisionalSegments = std::vector<TranscriptSegment>{};
    TranscriptSegment segment;
    segment.id = "1";
    segment.text = "hi";
    payload.liveSegments = std::vector<TranscriptSegment>{segment};
    payload.artifactBundle = ArtifactBundle{"/m", "/m/note.md", "/m/recording.mp3",
                                            "/m/transcript.jsonl", "/m/metadata.json"};
    HostCapabilities capabilities;
    capabilities.agentVersion = "0.1.0";
    capabilities.captureAvailable = true;
    // The braces fill id, name, isDefault, transport and isBluetooth in the order they are
    // declared, so reordering the struct would change what these lines mean. One device has no
    // transport and the other has one, which covers both null and text.
    capabilities.audioDevices.microphoneInputs = {{"Mic", "Mic", true, std::nullopt, false}};
    capabilities.audioDevices.systemAudioOutputs = {{"uid-1", "Phones", false, "bluetooth", true}};
    payload.capabilities = capabilities;

    EXPECT_EQ(json_of(payload, write_native_host_payload),
              R"({"capabilities":{"agentVersion":"0.1.0","captureAvailable":true,)"
              R"("transcriptionBackendAvailable":false,"transcriptionConfigured":false,)"
              R"("audioDevices":{"microphoneInputs":[{"id":"Mic","name":"Mic","isDefault":true,)"
              R"("transport":null,"isBluetooth":false}],"systemAudioOutputs":[{"id":"uid-1",)"
              R"("name":"Phones","isDefault":false,"transport":"bluetooth","isBluetooth":true}]},)"
              R"("issues":[]},"artifactBundle":{"directoryURL":"/m","noteURL":"/m/note.md",)"
              R"("recordingURL":"/m/recording.mp3","transcriptURL":"/m/transcript.jsonl",)"
              R"("metadataURL":"/m/metadata.json"},"liveSegments":[{"id":"1",)"
              R"("startTimeSeconds":0.0,"endTimeSeconds":0.0,"text":"hi","isPreview":false}],)"
              R"("provisionalSegments":[]})");
}

// Writes three events to one sink and compares the whole text, so the order of the lines and the
// line feed after each are checked along with the members.
TEST(NativeHostEvent, EventLinesWrapTheirMembersInTheirFixedOrder) {
    testing_support::StringWriter sink;
    HostOutput output(sink);
    ASSERT_TRUE(emit_state_changed(output, "starting", "Preparing capture.").ok());

    NativeHostEvent progress;
    progress.kind = "transcriptionProgress";
    progress.transcriptionProgress = TranscriptionProgress{30.0, 120.0, 0.25};
    ASSERT_TRUE(write_host_event(output, progress).ok());

    // Sets every member the expected line shows, again out of order; progress is left unset
    // because the event before covers it.
    NativeHostEvent everything;
    everything.kind = "finished";
    everything.errorMessage = "last";
    // Default values are enough here: id and text are not optional, so they appear as empty
    // strings, while the absent members of the segment stay out.
    everything.transcriptionSegment = TranscriptSegment{};
    everything.metrics = CaptureMetrics{};
    everything.detail = "d";
    everything.state = "completed";
    everything.artifactBundle = ArtifactBundle{};
    ASSERT_TRUE(write_host_event(output, everything).ok());

    EXPECT_EQ(sink.text,
              R"({"type":"event","event":{"kind":"stateChanged","state":"starting",)"
              R"("detail":"Preparing capture."}})"
              "\n"
              R"({"type":"event","event":{"kind":"transcriptionProgress","transcriptionProgress":)"
              R"({"processedSeconds":30.0,"totalSeconds":120.0,"percentage":0.25}}})"
              "\n"
              R"({"type":"event","event":{"kind":"finished","artifactBundle":{"directoryURL":"",)"
              R"("noteURL":"","recordingURL":"","transcriptURL":"","metadataURL":""},)"
              R"("state":"completed","detail":"d","metrics":{"audioBufferCount":0,)"
              R"("microphoneBufferCount":0,"audioSampleCount":0,"microphoneSampleCount":0,)"
              R"("microphoneSampleRate":0.0,"microphoneChannels":0,"microphoneDeviceName":null,)"
              R"("microphoneSampleFormat":null,"microphonePeakAmplitude":0,)"
              R"("microphoneRmsAmplitude":0.0,"microphoneNonzeroSampleCount":0},)"
              R"("transcriptionSegment":{"id":"","startTimeSeconds":0.0,"endTimeSeconds":0.0,)"
              R"("text":"","isPreview":false},"errorMessage":"last"}})"
              "\n");
}

// Neither way of writing may swallow a failure of the sink: both the response and the state event
// have to return it.
TEST(HostOutput, WriteErrorsReachTheCaller) {
    testing_support::FailingWriter sink;
    HostOutput output(sink);
    NativeHostResponse response;
    response.id = "1";
    auto written = write_host_response(output, response);
    ASSERT_FALSE(written.ok());
    // Error 32 is EPIPE, what a write gives once the reading end of a pipe is closed. The text is
    // compared whole, so context added on the way up would fail this check.
    EXPECT_EQ(written.error().chain_text(), "Broken pipe (os error 32)");
    EXPECT_FALSE(emit_state_changed(output, "stopping", "x").ok());
}

}  // namespace
}  // namespace quorvel::host

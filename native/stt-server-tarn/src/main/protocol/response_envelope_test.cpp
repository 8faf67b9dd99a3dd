/*
 * Pins the exact JSON text of response envelopes and checks that it reads back. The writing tests
 * build envelopes with the public builders, serialise them through written and compare literal
 * text, so key order and number forms are fixed too. The round-trip test compares structs after
 * write and read, and another covers input forms that the writer does not produce. The failure
 * suite compares the reader's full messages, with positions.
 */
#include "main/protocol/response_envelope.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace quorvel::stt {
namespace {

// Starts from an empty string because the writer appends; leftover text would spoil the literal
// comparisons.
std::string written(const ResponseEnvelope& envelope) {
    std::string out;
    write_response_envelope(envelope, out);
    return out;
}

// Leaves sessionID, chunkID, eventType and retryState unset, so their keys must be missing from
// the text. The two times lie on either side of a change in number form: 0.0000001 is written as
// 1e-7, 0.00001 in plain decimals.
TranscriptionSegment file_segment() {
    TranscriptionSegment segment;
    segment.id = "u1";
    segment.startTimeSeconds = 0.0000001;
    segment.endTimeSeconds = 0.00001;
    segment.text = "a\nb\tc\"d\x01\xC3\xA9/";
    return segment;
}

// The counterpart of file_segment: the four optional members are set and isPreview is true, so the
// longer form of a segment is covered.
TranscriptionSegment streamed_segment() {
    TranscriptionSegment segment;
    segment.id = "u2";
    segment.sessionID = "s";
    segment.chunkID = "c1";
    segment.eventType = "final_segment";
    segment.retryState = "completed";
    segment.startTimeSeconds = 1.0;
    segment.endTimeSeconds = 2.5;
    segment.text = "hi";
    segment.isPreview = true;
    return segment;
}

// A plain C string, so the tests wrap one operand in std::string before joining with +; two
// pointers cannot be added.
constexpr const char* NULL_STATE =
    R"("runtimeState":{"preparedModelIdentifier":null,"activeSessionID":null})";

TEST(ResponseEnvelope, WritesEachBuilderWithItsMembersInOrder) {
    const RuntimeState fresh;
    const RuntimeState busy{"base.en", "sess-1"};
    EXPECT_EQ(written(new_ok_response("r1", fresh)),
              std::string(R"({"version":4,"id":"r1","success":true,)") + NULL_STATE + "}");
    // The empty list must still produce "segments":[]. The filled state shows both of its values
    // as strings instead of null.
    EXPECT_EQ(
        written(new_segments_response("r2", busy, {})),
        R"({"version":4,"id":"r2","success":true,"segments":[],)"
        R"("runtimeState":{"preparedModelIdentifier":"base.en","activeSessionID":"sess-1"}})");
    EXPECT_EQ(written(new_health_response("r3", fresh, {"0.1.0", "inline", false, {"no model"}})),
              R"({"version":4,"id":"r3","success":true,"health":{"runtimeVersion":"0.1.0",)"
              R"("backendName":"inline","backendAvailable":false,"issues":["no model"]},)" +
                  std::string(NULL_STATE) + "}");
    EXPECT_EQ(written(new_error_response("r4", fresh, "invalid_request", "bad")),
              R"({"version":4,"id":"r4","success":false,)" + std::string(NULL_STATE) +
                  R"(,"error":{"code":"invalid_request","message":"bad"}})");

    // An error inside an event: success remains true and the error object sits within the event,
    // unlike r4 above, where success is false and the error follows runtimeState.
    SttEvent error_event;
    error_event.eventType = SttEventType::Error;
    error_event.sessionID = "s";
    error_event.error = ErrorDetail{"runtime_error", "boom"};
    EXPECT_EQ(written(new_event_envelope("streaming-events", fresh, error_event)),
              R"({"version":4,"id":"streaming-events","success":true,"event":{"eventType":"error",)"
              R"("sessionID":"s","error":{"code":"runtime_error","message":"boom"}},)" +
                  std::string(NULL_STATE) + "}");

    SttEvent progress;
    progress.eventType = SttEventType::Progress;
    // A default progress writes its five counters as 0 and leaves out the two seconds keys; the
    // event has no sessionID key either.
    progress.progress = SttProgress{};
    EXPECT_EQ(written(new_event_envelope("r5", fresh, progress)),
              R"({"version":4,"id":"r5","success":true,"event":{"eventType":"progress",)"
              R"("progress":{"completedSegmentCount":0,"queuedChunkCount":0,"runningChunkCount":0,)"
              R"("completedChunkCount":0,"failedChunkCount":0}},)" +
                  std::string(NULL_STATE) + "}");
}

TEST(ResponseEnvelope, WritesSegmentsWithTheirFloatAndStringForms) {
    ResponseEnvelope envelope =
        new_segments_response("r", {}, {file_segment(), streamed_segment()});
    // Changes the streamed segment, the last of the two. NaN has no JSON form, so the expected
    // text shows null.
    envelope.segments->back().endTimeSeconds = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(written(envelope),
              R"({"version":4,"id":"r","success":true,"segments":[)"
              R"({"id":"u1","startTimeSeconds":1e-7,"endTimeSeconds":0.00001,)"
              R"("text":"a\nb\tc\"d\u0001é/","isPreview":false},)"
              R"({"id":"u2","sessionID":"s","chunkID":"c1","eventType":"final_segment",)"
              R"("retryState":"completed","startTimeSeconds":1.0,"endTimeSeconds":null,)"
              R"("text":"hi","isPreview":true}],)" +
                  std::string(NULL_STATE) + "}");

    // The last two values are the seconds: 2.5e16 must come out as 2.5e+16, and 16000.0 / 16000.0
    // as 1.0, keeping its decimal point.
    SttProgress progress{3, 1, 2, 4, 5, 2.5e16, 16000.0 / 16000.0};
    SttEvent event{SttEventType::Progress, "s", std::nullopt, progress, std::nullopt};
    // Searches for the end of the progress object only, since the surrounding text is pinned by
    // the test before.
    EXPECT_NE(written(new_event_envelope("r", {}, event))
                  .find(R"("processedSeconds":2.5e+16,"receivedSeconds":1.0})"),
              std::string::npos);
}

// Compares structs, not text, so a key spelled differently in the writer and the field table fails
// here. NaN is left out because it never equals itself, which would fail the comparison even after
// a correct read.
TEST(ResponseEnvelope, EveryRecordReadsBackAsWritten) {
    const RuntimeState busy{"m", "s"};
    std::vector<ResponseEnvelope> envelopes{
        new_ok_response("a", {}),
        new_health_response("b", busy, {"v", "worker", true, {}}),
        new_health_response("c", busy, {"v", "worker", false, {"x", "y\"z"}}),
        new_segments_response("d", busy, {file_segment(), streamed_segment()}),
        new_error_response("e", {}, "code", "message\n"),
    };
    // Names the six event types one by one; a new enum value has to be added here to be covered.
    for (const SttEventType type :
         {SttEventType::PartialSegment, SttEventType::FinalSegment, SttEventType::Progress,
          SttEventType::Error, SttEventType::Cancelled, SttEventType::SessionFinished}) {
        // Sets each optional member at once, whatever the type, so the nested records are tested
        // with every event name. 1e-7 also tests that the exponent form is read back exactly.
        SttEvent event{type, "s", streamed_segment(), SttProgress{1, 2, 3, 4, 5, 0.5, 1e-7},
                       ErrorDetail{"c", "m"}};
        envelopes.push_back(new_event_envelope("streaming-events", busy, event));
    }
    // Changes the last event envelope to show that reading does not insist on the current protocol
    // version, nor on a positive one.
    envelopes.back().version = -1;
    for (const ResponseEnvelope& envelope : envelopes) {
        const std::string text = written(envelope);
        SCOPED_TRACE(text);
        const auto back = read_response_envelope(text);
        // Ends the test on a failed read, as the next line dereferences the result.
        ASSERT_TRUE(back.ok()) << back.error().message();
        EXPECT_EQ(*back, envelope);
    }
}

TEST(ResponseEnvelope, ReadsArrayFormsAndEventTypeObjects) {
    // Eight elements in field order: the event is fourth, then null for health and segments, {}
    // for the required runtimeState and null for error. The event type uses its object form, and
    // the null in sixth place of the progress array means no processedSeconds.
    const auto envelope = read_response_envelope(
        R"([4,"r",true,{"eventType":{"progress":null},"progress":[1,2,3,4,5,null,16000]},)"
        R"(null,null,{},null])");
    ASSERT_TRUE(envelope.ok()) << envelope.error().message();
    ASSERT_TRUE(envelope->event.has_value());
    EXPECT_EQ(envelope->event->eventType, SttEventType::Progress);
    EXPECT_EQ(envelope->event->progress, (SttProgress{1, 2, 3, 4, 5, std::nullopt, 16000.0}));
    EXPECT_EQ(envelope->runtimeState, RuntimeState{});

    // Keys come in a different order, with unknown ones at two levels to be skipped. The state
    // lacks one of its keys, the version is 5, and the segment is an array of nine elements.
    const auto object = read_response_envelope(
        R"({"extra":[{}],"runtimeState":{"activeSessionID":"s","x":1},"success":false,)"
        R"("id":"r","version":5,"segments":[["u",null,null,null,null,0,1.5,"t",false]]})");
    ASSERT_TRUE(object.ok()) << object.error().message();
    EXPECT_EQ(object->version, 5);
    EXPECT_EQ(object->runtimeState, (RuntimeState{std::nullopt, "s"}));
    // Leaves startTimeSeconds and isPreview at their defaults, which must equal the 0 and false in
    // the array.
    TranscriptionSegment segment;
    segment.id = "u";
    segment.endTimeSeconds = 1.5;
    segment.text = "t";
    EXPECT_EQ(object->segments, std::vector<TranscriptionSegment>{segment});
    EXPECT_STREQ(stt_event_type_name(SttEventType::SessionFinished), "session_finished");
}

// The unnamed namespace keeps this struct apart from the one of the same name in the request
// tests.
struct FailureCase {
    std::string payload;
    std::string message;
};

class ResponseEnvelopeFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(ResponseEnvelopeFailure, IsRefusedWithThePositionedMessage) {
    const auto envelope = read_response_envelope(GetParam().payload);
    // Without this stop, an accepted payload would go on to the next line, which needs an error.
    ASSERT_FALSE(envelope.ok());
    EXPECT_EQ(envelope.error().message(), GetParam().message);
}

// A macro, because neighbouring string literals join at compile time only when both are literals.
// It supplies the four required members and is 55 bytes long, ending in a comma, so an error
// column is 55 plus the position in the rest: in "event":{"eventType":3 the digit is byte 22,
// giving column 77.
#define HEAD R"({"version":4,"id":"r","success":true,"runtimeState":{},)"

// Several cases give an array one element too few, one for each of several records, to pin the
// expected counts: 8, 9, 7, 4, 2 and 2. Others show that an event type object may hold just one
// name with null, that counters refuse -1, and that runtimeState may be {} but not null or
// missing.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResponseEnvelopeFailure,
    testing::Values(
        FailureCase{R"({"version":4,"id":"r","success":true})",
                    "missing field `runtimeState` at line 1 column 37"},
        FailureCase{R"([4,"r",true,null,null,null,{}])",
                    "invalid length 7, expected struct ResponseEnvelope with 8 elements at line 1 "
                    "column 30"},
        FailureCase{HEAD R"("event":{"eventType":"Progress"}})",
                    "unknown variant `Progress`, expected one of `partial_segment`, "
                    "`final_segment`, `progress`, `error`, `cancelled`, `session_finished` at line "
                    "1 column 86"},
        FailureCase{HEAD R"("event":{"eventType":{"progress":{}}}})",
                    "invalid type: map, expected unit at line 1 column 88"},
        FailureCase{HEAD R"("event":{"eventType":{"progress":null,"error":null}}})",
                    "expected value at line 1 column 93"},
        FailureCase{HEAD R"("event":{"eventType":3}})", "expected value at line 1 column 77"},
        FailureCase{HEAD R"("event":{"sessionID":"s"}})",
                    "missing field `eventType` at line 1 column 80"},
        FailureCase{
            HEAD R"("event":["progress"]})",
            "invalid length 1, expected struct SttEvent with 5 elements at line 1 column 75"},
        FailureCase{HEAD R"("segments":[{"id":"u","startTimeSeconds":null}]})",
                    "invalid type: null, expected f64 at line 1 column 100"},
        FailureCase{
            HEAD R"("segments":[["u",null,null,null,null,0,1,"t"]]})",
            "invalid length 8, expected struct TranscriptionSegment with 9 elements at line "
            "1 column 100"},
        FailureCase{HEAD R"("event":{"eventType":"progress","progress":[0,0,0,0,-1,null,null]}})",
                    "invalid value: integer `-1`, expected u64 at line 1 column 109"},
        FailureCase{HEAD R"("event":{"eventType":"progress","progress":[0,0,0,0,0,null]}})",
                    "invalid length 6, expected struct SttProgress with 7 elements at line 1 "
                    "column 114"},
        FailureCase{HEAD R"("health":["v","b",true]})",
                    "invalid length 3, expected struct RuntimeHealth with 4 elements at line 1 "
                    "column 78"},
        FailureCase{HEAD R"("health":{"runtimeVersion":"v","backendName":"b","issues":[]}})",
                    "missing field `backendAvailable` at line 1 column 116"},
        FailureCase{R"({"version":4,"id":"r","success":true,"runtimeState":["m"]})",
                    "invalid length 1, expected struct RuntimeState with 2 elements at line 1 "
                    "column 57"},
        FailureCase{R"({"version":4,"id":"r","success":true,"runtimeState":null})",
                    "invalid type: null, expected struct RuntimeState at line 1 column 56"},
        FailureCase{HEAD R"("error":["c"]})",
                    "invalid length 1, expected struct ErrorDetail with 2 elements at line 1 "
                    "column 68"},
        FailureCase{HEAD R"("error":{"code":"c","code":"d","message":"m"}})",
                    "duplicate field `code` at line 1 column 81"},
        FailureCase{R"({"version":4.5,"id":"r","success":true,"runtimeState":{}})",
                    "invalid type: floating point `4.5`, expected i32 at line 1 column 14"}));

#undef HEAD

}  // namespace
}  // namespace quorvel::stt

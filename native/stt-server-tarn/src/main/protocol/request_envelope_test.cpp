/*
 * Checks the decoding of requests from JSON text, and the configuration's JSON in both directions.
 * The success tests mostly pass payloads through decode and compare whole structs, so a member set
 * by mistake shows up as well as one that was lost. The parameterised suite feeds refused payloads
 * to read_request_envelope and compares the full message, line and column included. The last test
 * turns a configuration into a JSON value and reads its text back.
 */
#include "main/protocol/request_envelope.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "main/protocol/transcription_configuration.h"
#include "quorvel/common/json_value.h"

namespace quorvel::stt {
namespace {

// Leaves the seven optional members empty, so equality with it proves that a payload set none of
// them.
RequestEnvelope minimal_request() {
    RequestEnvelope request;
    request.version = 4;
    request.id = "r1";
    request.command = "health";
    return request;
}

// Sets two members and leaves the rest at the struct's own defaults, so it equals what a payload
// naming just these two must decode to.
TranscriptionConfiguration configuration_mp() {
    TranscriptionConfiguration configuration;
    configuration.modelIdentifier = "m";
    configuration.modelPath = "p";
    return configuration;
}

// A failed decode is recorded as a non-fatal failure and gives a default envelope, so the caller's
// comparison still runs without dereferencing an error.
RequestEnvelope decode(const std::string& payload) {
    auto request = read_request_envelope(payload);
    EXPECT_TRUE(request.ok()) << request.error().message();
    return request.ok() ? *request : RequestEnvelope{};
}

// The forms differ in ways that must not matter: key order and outer white space, then unknown
// keys with nested values, a wrongly cased "sessionId" and explicit nulls for optional members,
// and last the ten-element array.
TEST(RequestEnvelope, DecodesEquivalentFormsOfTheMinimalRequest) {
    for (const std::string payload : {
             R"({"version":4,"id":"r1","command":"health"})",
             R"( {"command":"health","id":"r1","version":4} )"
             "\n",
             R"({"version":4,"id":"r1","command":"health","x":{"a":[1,{"b":null}]},)"
             R"("sessionId":"s","pcmSamples":null,"configuration":null})",
             R"([4,"r1","health",null,null,null,null,null,null,null])",
         }) {
        // Names the payload in a failure message, since the loop reports each form from the same
        // line.
        SCOPED_TRACE(payload);
        EXPECT_EQ(decode(payload), minimal_request());
    }
}

// Gives each of the ten members a value that differs from its default, so a field missing from the
// table would break the final comparison.
TEST(RequestEnvelope, DecodesEveryMember) {
    const RequestEnvelope request =
        decode(R"({"version":-3,"id":"a\"b","command":"push_audio_chunk","sessionID":"s\u00e9",)"
               R"("configuration":["m","p"],"filePath":"/t/a.wav","pcmSamples":[1,0.5,-2,1e39],)"
               R"("sampleRate":16000,"isPreview":true,"chunkStartTimeSeconds":2.5})");
    RequestEnvelope expected;
    // A negative number decodes: reading checks that the version fits int32_t, not that it equals
    // LOCAL_STT_PROTOCOL_VERSION.
    expected.version = -3;
    expected.id = "a\"b";
    expected.command = "push_audio_chunk";
    expected.sessionID = "s\xC3\xA9";
    expected.configuration = configuration_mp();
    expected.filePath = "/t/a.wav";
    // 1e39 is above the largest float, about 3.4e38, so it becomes infinity instead of failing the
    // request. The integers 1 and -2 are accepted as floats.
    expected.pcmSamples =
        std::vector<float>{1.0f, 0.5f, -2.0f, std::numeric_limits<float>::infinity()};
    expected.sampleRate = 16000.0;
    expected.isPreview = true;
    expected.chunkStartTimeSeconds = 2.5;
    EXPECT_EQ(request, expected);
}

TEST(RequestEnvelope, ConfigurationTakesDefaultsForMissingMembers) {
    const TranscriptionConfiguration defaults = configuration_mp();
    // Pins the default values themselves; the loop below compares against the same object and
    // would not notice a changed default.
    EXPECT_TRUE(defaults.emitPreviewSegments);
    EXPECT_EQ(defaults.language, "auto");
    EXPECT_EQ(defaults.chunkDurationSeconds, 20.0);
    EXPECT_EQ(defaults.previewBacklogSeconds, 45.0);
    EXPECT_EQ(defaults.speakerLabelingMode, "local");
    EXPECT_FALSE(defaults.initialPrompt.has_value());
    EXPECT_FALSE(defaults.previewOnly);

    // Missing keys, a null initialPrompt beside an unknown key, and a two-element array must all
    // fall back to the defaults. Unlike the request's array, the configuration's may stop early.
    for (const std::string configuration : {
             R"({"modelIdentifier":"m","modelPath":"p"})",
             R"({"modelPath":"p","initialPrompt":null,"modelIdentifier":"m","other":1})",
             R"(["m","p"])",
         }) {
        SCOPED_TRACE(configuration);
        const RequestEnvelope request =
            decode(R"({"version":4,"id":"r1","command":"prepare_model","configuration":)" +
                   configuration + "}");
        // The left side is an optional, and an empty one never equals a value, so this also proves
        // that the configuration was present.
        EXPECT_EQ(request.configuration, defaults);
    }

    // The nine-element array gives the members in declaration order. The seven after "p" differ
    // from their defaults, so a skipped or swapped position shows; the integer 5 reads as the
    // double 5.0.
    common::JsonReader full(R"(["m","p",false,"en",5,6.5,"none","hello",true])");
    TranscriptionConfiguration configuration;
    const common::Status status = json_read(full, configuration);
    ASSERT_TRUE(status.ok()) << status.error().message();
    EXPECT_EQ(configuration,
              (TranscriptionConfiguration{"m", "p", false, "en", 5.0, 6.5, "none", "hello", true}));
}

// The message is the complete expected text, so a change of wording or of position fails the case.
struct FailureCase {
    std::string payload;
    std::string message;
};

class RequestEnvelopeFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(RequestEnvelopeFailure, IsRefusedWithThePositionedMessage) {
    const auto request = read_request_envelope(GetParam().payload);
    // Stops the test when a payload is accepted, because the next line needs an error to read.
    ASSERT_FALSE(request.ok());
    EXPECT_EQ(request.error().message(), GetParam().message);
}

// Columns count from 1 and point at the last byte read: in {"version":4.0 the number fills columns
// 12 to 14, so the error says 14. A missing field is noticed at the closing brace. Ten array
// elements end at column 45 and a comma follows at 46; at 47 an eleventh element gives "trailing
// characters", but a closing bracket gives "trailing comma". 4294967296 is 2^32, too large for
// int32_t.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestEnvelopeFailure,
    testing::Values(
        FailureCase{"", "EOF while parsing a value at line 1 column 0"},
        FailureCase{" \n", "EOF while parsing a value at line 2 column 0"},
        FailureCase{R"({"version":4,"id":"r1","command":"c"}{})",
                    "trailing characters at line 1 column 38"},
        FailureCase{R"({"version":4,"command":"c"})", "missing field `id` at line 1 column 27"},
        FailureCase{R"({"command":"c"})", "missing field `version` at line 1 column 15"},
        FailureCase{R"({"version":4,"version":4,"id":"r","command":"c"})",
                    "duplicate field `version` at line 1 column 22"},
        FailureCase{R"({"version":4.0,"id":"r","command":"c"})",
                    "invalid type: floating point `4.0`, expected i32 at line 1 column 14"},
        FailureCase{R"({"version":4294967296,"id":"r","command":"c"})",
                    "invalid value: integer `4294967296`, expected i32 at line 1 column 21"},
        FailureCase{R"({"version":"4","id":"r","command":"c"})",
                    "invalid type: string \"4\", expected i32 at line 1 column 14"},
        FailureCase{R"({"version":4,"id":7,"command":"c"})",
                    "invalid type: integer `7`, expected a string at line 1 column 19"},
        FailureCase{R"({"version":4,"id":"r","command":"c","isPreview":1})",
                    "invalid type: integer `1`, expected a boolean at line 1 column 49"},
        FailureCase{R"({"version":4,"id":"r","command":"c","sampleRate":"16000"})",
                    "invalid type: string \"16000\", expected f64 at line 1 column 56"},
        FailureCase{R"({"version":4,"id":"r","command":"c","pcmSamples":[0.5,null]})",
                    "invalid type: null, expected f32 at line 1 column 58"},
        FailureCase{R"({"version":4,"id":"r","command":"c","pcmSamples":{}})",
                    "invalid type: map, expected a sequence at line 1 column 49"},
        FailureCase{R"([4,"r","c",null,null,null,null,null,null])",
                    "invalid length 9, expected struct RequestEnvelope with 10 elements at line 1 "
                    "column 41"},
        FailureCase{R"([4,"r","c",null,null,null,null,null,null,null,null])",
                    "trailing characters at line 1 column 47"},
        FailureCase{R"([4,"r","c",null,null,null,null,null,null,null,])",
                    "trailing comma at line 1 column 47"},
        FailureCase{R"("health")",
                    "invalid type: string \"health\", expected struct RequestEnvelope at line 1 "
                    "column 8"},
        FailureCase{"null",
                    "invalid type: null, expected struct RequestEnvelope at line 1 column 4"},
        FailureCase{R"({"version":4,"id":"r","command":"c","configuration":5})",
                    "invalid type: integer `5`, expected struct TranscriptionConfiguration at "
                    "line 1 column 53"},
        FailureCase{R"({"version":4,"id":"r","command":"c","configuration":["m"]})",
                    "invalid length 1, expected struct TranscriptionConfiguration with 9 elements "
                    "at line 1 column 57"},
        FailureCase{R"({"version":4,"id":"r","command":"c","configuration":)"
                    R"(["m","p",true,"auto",1,2,"local",null,false,1]})",
                    "trailing characters at line 1 column 97"},
        FailureCase{R"({"version":4,"id":"r","command":"c","configuration":{"modelPath":"p"}})",
                    "missing field `modelIdentifier` at line 1 column 69"},
        FailureCase{R"({"version":4,"id":"r","command":"c","configuration":)"
                    R"({"modelIdentifier":"m","modelPath":"p","language":null}})",
                    "invalid type: null, expected a string at line 1 column 106"},
        FailureCase{R"({"version":4,"id":"r","command":"c","configuration":)"
                    R"({"modelIdentifier":"m","modelPath":"p","chunkDurationSeconds":null}})",
                    "invalid type: null, expected f64 at line 1 column 118"},
        FailureCase{R"({"version":4,"id":"r","command":"c",})",
                    "trailing comma at line 1 column 37"},
        FailureCase{R"({"version":4,"id":"r","command":"c")",
                    "EOF while parsing an object at line 1 column 35"}));

// The text is compared literally: keys come in alphabetical order rather than declaration order,
// and the absent initialPrompt is written as null instead of being left out.
TEST(TranscriptionConfiguration, WritesSortedKeysForTheWorkerAndReadsBack) {
    const common::JsonValue value = transcription_configuration_to_json_value(configuration_mp());
    const std::string text = common::to_json_string(value);
    EXPECT_EQ(text,
              R"({"chunkDurationSeconds":20.0,"emitPreviewSegments":true,"initialPrompt":null,)"
              R"("language":"auto","modelIdentifier":"m","modelPath":"p",)"
              R"("previewBacklogSeconds":45.0,"previewOnly":false,"speakerLabelingMode":"local"})");
    EXPECT_EQ(value, value.sorted_keys());

    // The strings hold a newline and a quote that need escaping, and the doubles are very small
    // and very large, so the comparison after reading back tests both escaping and number
    // precision.
    TranscriptionConfiguration custom{"m\n", "/p\"q", false,    "auto:ko,en", 0.0000001,
                                      1e16,  "x",     "prompt", true};
    const std::string custom_text =
        common::to_json_string(transcription_configuration_to_json_value(custom));
    common::JsonReader reader(custom_text);
    TranscriptionConfiguration back;
    const common::Status status = json_read(reader, back);
    ASSERT_TRUE(status.ok()) << status.error().message();
    EXPECT_EQ(back, custom);

    // JSON has no infinity, so the value becomes null. Reading does not turn that back into a
    // number: null is refused for chunkDurationSeconds, as a failure case above shows.
    custom.chunkDurationSeconds = std::numeric_limits<double>::infinity();
    EXPECT_TRUE(
        transcription_configuration_to_json_value(custom).find("chunkDurationSeconds")->is_null());
}

}  // namespace
}  // namespace quorvel::stt

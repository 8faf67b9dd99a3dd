/*
 * Pins down the wire format that requests and audio device lists are decoded from. The tests feed
 * literal JSON to the readers and compare either the whole decoded struct or the exact error text,
 * position included. Error columns count from 1 over the full line, so changing a shared prefix
 * moves the expected numbers of each case built on it.
 */
#include "lib/protocol/native_host_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/protocol/host_capabilities.h"

namespace quorvel::host {
namespace {

// The expected value for the form tests: members not set here keep their defaults, so a comparison
// with it also proves that absent members stay empty and `resume` stays false.
NativeHostRequest capabilities_request() {
    NativeHostRequest request;
    request.id = "1";
    request.command = NativeHostCommand::Capabilities;
    return request;
}

// A command may be a bare string or an object with the command name as its key and null as its
// value, and the request itself may be an object or an array. The first array has seven elements
// and leaves out `resume`; the second gives all eight.
TEST(NativeHostRequest, CommandFormsAndArrayFormsDecodeToTheSameRequest) {
    const std::vector<std::string> lines = {
        R"({"id":"1","command":"capabilities"})",
        R"({"command":{"capabilities":null},"id":"1"})",
        R"({ "command" : { "capabilities" : null } , "id" : "1" })",
        R"(["1","capabilities",null,null,null,null,null])",
        R"(["1",{"capabilities":null},null,null,null,null,null,false])",
        // Unknown members are skipped whatever they hold.
        R"({"id":"1","extra":{"a":[1,2.5,"x",null]},"command":"capabilities","resume":false})",
    };
    for (const std::string& line : lines) {
        auto request = read_native_host_request(line);
        // ASSERT rather than EXPECT, because the next line dereferences the result, which holds no
        // request after an error.
        ASSERT_TRUE(request.ok()) << line << ": " << request.error().chain_text();
        EXPECT_EQ(*request, capabilities_request()) << line;
    }
}

// Checks both directions, name to enumerator and back, so a name list out of step with the enum
// order fails here.
TEST(NativeHostRequest, EveryCommandNameMapsToItsCommand) {
    const std::vector<std::pair<std::string, NativeHostCommand>> names = {
        {"capabilities", NativeHostCommand::Capabilities},
        {"audioLevel", NativeHostCommand::AudioLevel},
        {"drainLiveTranscript", NativeHostCommand::DrainLiveTranscript},
        {"startSession", NativeHostCommand::StartSession},
        {"stopSession", NativeHostCommand::StopSession},
        {"shutdown", NativeHostCommand::Shutdown},
    };
    for (const auto& [name, command] : names) {
        auto request = read_native_host_request(R"({"id":"x","command":")" + name + "\"}");
        ASSERT_TRUE(request.ok()) << name;
        EXPECT_EQ(request->command, command);
        EXPECT_EQ(native_host_command_name(command), name);
    }
}

// Besides the known members, the line holds three special cases: "previewOnly" is unknown and
// skipped inside a nested record too, the integer 5 is accepted for a double, and a null device id
// becomes an empty optional.
TEST(NativeHostRequest, StartSessionCarriesEveryMember) {
    auto request = read_native_host_request(
        R"({"id":"s","command":"startSession","title":"Weekly","startedAt":"2026-01-02T03:04:05Z",)"
        R"("targetDirectory":"/m/w","resume":true,)"
        R"("audioConfiguration":{"microphoneDeviceId":"default","systemAudioDeviceId":null},)"
        R"("transcriptionConfiguration":{"modelIdentifier":"tiny","modelPath":"/m.bin",)"
        R"("emitPreviewSegments":false,"speakerLabelingMode":"disabled","language":"en",)"
        R"("chunkDurationSeconds":5,"previewBacklogSeconds":1.5,"initialPrompt":"Ann",)"
        R"("previewOnly":true}})");
    ASSERT_TRUE(request.ok()) << request.error().chain_text();
    EXPECT_EQ(request->command, NativeHostCommand::StartSession);
    EXPECT_EQ(request->title, "Weekly");
    EXPECT_EQ(request->startedAt, "2026-01-02T03:04:05Z");
    EXPECT_EQ(request->targetDirectory, "/m/w");
    EXPECT_TRUE(request->resume);
    EXPECT_EQ(request->audioConfiguration, (AudioConfiguration{"default", std::nullopt}));
    // Positional initialization follows the declaration order of the struct, so reordering its
    // members means reordering these values.
    const CaptureTranscriptionConfiguration expected{"tiny", "/m.bin", false, "disabled",
                                                     "en",   5.0,      1.5,   "Ann"};
    EXPECT_EQ(request->transcriptionConfiguration, expected);
}

// Left-out members must fall back to the initializers of the struct, in the object form and in an
// array that stops early. The four-element array sets the two members after the required ones and
// leaves the last four at their defaults.
TEST(NativeHostRequest, ConfigurationMembersLeftOutTakeTheirDefaults) {
    CaptureTranscriptionConfiguration defaults;
    defaults.modelIdentifier = "m";
    defaults.modelPath = "p";
    // The cases below compare against this same struct and would follow a changed default without
    // notice, so the language is checked against its literal text.
    ASSERT_EQ(defaults.language, "auto:ko,en");
    CaptureTranscriptionConfiguration partial = defaults;
    partial.emitPreviewSegments = false;
    partial.speakerLabelingMode = "disabled";

    const std::vector<std::pair<std::string, CaptureTranscriptionConfiguration>> cases = {
        {R"({"modelIdentifier":"m","modelPath":"p"})", defaults},
        {R"({"modelIdentifier":"m","modelPath":"p","initialPrompt":null})", defaults},
        {R"(["m","p"])", defaults},
        {R"(["m","p",false,"disabled"])", partial},
    };
    for (const auto& [configuration, expected] : cases) {
        // The configuration is spliced in as the last member, and the added "}" closes the
        // request.
        auto request = read_native_host_request(R"({"id":"1","command":"capabilities",)"
                                                R"("transcriptionConfiguration":)" +
                                                configuration + "}");
        ASSERT_TRUE(request.ok()) << configuration << ": " << request.error().chain_text();
        EXPECT_EQ(request->transcriptionConfiguration, expected) << configuration;
    }
}

TEST(NativeHostRequest, MemberRecordsReportTheirOwnErrors) {
    // This prefix fills columns 1 to 35, so the members of each case start at column 36. For
    // "title":5 the key takes 36 to 42, the colon 43 and the value 44, the column in the expected
    // message.
    const std::string prefix = R"({"id":"1","command":"startSession",)";
    // The reported column depends on the error. A short array or a missing field is noticed at the
    // closing bracket, a wrong scalar at its last character, and a duplicate at the end of the
    // second key: the second "title" spans 48 to 54. The minimum array length is two for the
    // configuration, though its message names all 8 elements.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"("transcriptionConfiguration":["m"]})",
         "invalid length 1, expected struct CaptureTranscriptionConfiguration with 8 elements at "
         "line 1 column 69"},
        {R"("transcriptionConfiguration":{"modelPath":"p"}})",
         "missing field `modelIdentifier` at line 1 column 81"},
        {R"("transcriptionConfiguration":{"modelIdentifier":"m","modelPath":"p","language":null}})",
         "invalid type: null, expected a string at line 1 column 118"},
        {R"("transcriptionConfiguration":["m","p",null]})",
         "invalid type: null, expected a boolean at line 1 column 77"},
        {R"("audioConfiguration":["default"]})",
         "invalid length 1, expected struct AudioConfiguration with 2 elements at line 1 column "
         "67"},
        {R"("audioConfiguration":"default"})",
         "invalid type: string \"default\", expected struct AudioConfiguration at line 1 column "
         "65"},
        {R"("title":"a","title":"b"})", "duplicate field `title` at line 1 column 54"},
        {R"("title":5})", "invalid type: integer `5`, expected a string at line 1 column 44"},
        {R"("command":"x"})", "duplicate field `command` at line 1 column 44"},
    };
    for (const auto& [members, message] : cases) {
        auto request = read_native_host_request(prefix + members);
        ASSERT_FALSE(request.ok()) << members;
        EXPECT_EQ(request.error().chain_text(), message) << members;
    }
}

// Only a string or a one-key object with a null value can be a command.
TEST(NativeHostRequest, CommandsOfOtherShapesAreRefused) {
    // The command value starts at column 21. With {"shutdown":{}} the key ends at 31 and the colon
    // is 32, so the error points just before the inner map.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"5", "expected value at line 1 column 21"},
        {"null", "expected value at line 1 column 21"},
        {"[\"shutdown\"]", "expected value at line 1 column 21"},
        {"{}", "expected value at line 1 column 22"},
        {"{5:null}", "invalid type: integer `5`, expected variant identifier at line 1 column 22"},
        {"{\"shutdown\":{}}", "invalid type: map, expected unit at line 1 column 32"},
        {"{\"shutdown\":null", "EOF while parsing an object at line 1 column 37"},
    };
    for (const auto& [command, message] : cases) {
        // The added "}" normally closes the request. In the last case it closes the unfinished
        // command object instead, so the request itself runs into the end of input at column 37.
        auto request = read_native_host_request(R"({"id":"1","command":)" + command + "}");
        ASSERT_FALSE(request.ok()) << command;
        EXPECT_EQ(request.error().chain_text(), message) << command;
    }
}

// `transport` may be missing from an object, but an array needs all five elements and holds its
// place with null. `isBluetooth` is required in both forms.
TEST(AudioDeviceOption, ListReadsObjectsAndArraysWithTransportOptional) {
    auto devices = read_audio_device_options(
        R"([{"id":"a","name":"A","isDefault":true,"isBluetooth":false,"uid":"ignored"},)"
        R"({"id":"b","name":"B","isDefault":false,"transport":"bluetooth","isBluetooth":true},)"
        R"(["c","C",false,null,false]])");
    ASSERT_TRUE(devices.ok()) << devices.error().chain_text();
    const std::vector<AudioDeviceOption> expected = {
        {"a", "A", true, std::nullopt, false},
        {"b", "B", false, "bluetooth", true},
        {"c", "C", false, std::nullopt, false},
    };
    EXPECT_EQ(*devices, expected);

    // The first two errors fall on the closing bracket of the faulty entry, columns 39 and 21. A
    // map in place of the list is refused before anything is consumed, hence column 0.
    const std::vector<std::pair<std::string, std::string>> failures = {
        {R"([{"id":"a","name":"A","isDefault":true}])",
         "missing field `isBluetooth` at line 1 column 39"},
        {R"([["c","C",false,null]])",
         "invalid length 4, expected struct AudioDeviceOption with 5 elements at line 1 column 21"},
        {R"({"id":"a"})", "invalid type: map, expected a sequence at line 1 column 0"},
    };
    for (const auto& [text, message] : failures) {
        auto read = read_audio_device_options(text);
        ASSERT_FALSE(read.ok()) << text;
        EXPECT_EQ(read.error().chain_text(), message) << text;
    }
}

}  // namespace
}  // namespace quorvel::host

/*
 * Checks how metadata.json is built, serialized, read back and replaced. The in-memory cases pass
 * a fixed configuration and fixed metrics to final_meeting_metadata, then compare either the whole
 * serialized text or single members. The file cases put bytes in a scratch directory, run the
 * loader or the final writer on them, and inspect the object that load_metadata_object returns.
 * Both groups start from the same small fixtures, and a case changes just the fields it is about,
 * so a changed fixture value also has to be changed in the expected text.
 */
#include "lib/meeting/meeting_metadata.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "lib/meeting/meeting_test_support.h"
#include "quorvel/common/file_write.h"
#include "quorvel/common/testing/scratch_directory.h"

namespace quorvel::host {
namespace {

using common::JsonValue;
using common::testing_support::ScratchDirectoryTest;
using testing_support::read_text;

// The whole-valued 20.0 and the fractional 45.5 both reach the expected text, where 20.0 has to
// keep its decimal point: a double must not turn into an integer when written.
CaptureTranscriptionConfiguration test_configuration() {
    CaptureTranscriptionConfiguration configuration;
    configuration.modelIdentifier = "tiny";
    configuration.modelPath = "/models/tiny.bin";
    configuration.chunkDurationSeconds = 20.0;
    configuration.previewBacklogSeconds = 45.5;
    configuration.emitPreviewSegments = false;
    return configuration;
}

// Buffers and samples arrived, yet peak, RMS and nonzero count are all zero: this combination
// raises the microphone warning. Cases that need an unwarned microphone copy this and make one of
// the three indicators nonzero. Fields not set here keep their defaults.
CaptureMetrics silent_microphone_metrics() {
    CaptureMetrics metrics;
    metrics.audioBufferCount = 10;
    metrics.audioSampleCount = 4800;
    metrics.microphoneBufferCount = 3;
    metrics.microphoneSampleCount = 1440;
    metrics.microphoneSampleRate = 48000.0;
    metrics.microphoneChannels = 1;
    metrics.microphoneDeviceName = "Built-in Microphone";
    metrics.microphoneSampleFormat = "f32";
    metrics.microphonePeakAmplitude = 0;
    metrics.microphoneRmsAmplitude = 0.0;
    metrics.microphoneNonzeroSampleCount = 0;
    return metrics;
}

// Whether `text` has the shape of `pattern`, where 'd' stands for any digit.
bool matches_shape(const std::string& text, std::string_view pattern) {
    // Equal lengths keep pattern[i] in range below and rule out extra text before or after the
    // shape.
    if (text.size() != pattern.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        // Under a 'd' any digit passes; every other pattern character has to match itself, so 'T'
        // and 'Z' are compared literally.
        if (pattern[i] == 'd' ? !digit : text[i] != pattern[i]) return false;
    }
    return true;
}

// Must equal the produced warning byte for byte. The same text is expected in two places, the
// microphoneWarning member and an entry of the notes.
const char* const WARNING =
    "Microphone input delivered buffers, but every sample was zero. Check macOS Microphone "
    "permission for the app launching Quorvel and the selected input device.";

// Pins the complete file text, so a member that is added, renamed, moved or formatted differently
// fails here even if no other case looks at it.
TEST(MeetingMetadata, FinalObjectWrittenWithItsThirtySevenKeysInOrder) {
    // The start time carries a +02:00 offset and the end time a Z: both have to come out as given,
    // without conversion to a common zone.
    const std::string text = serialize_meeting_metadata(final_meeting_metadata(
        "Title", "2024-05-06T09:08:09+02:00", test_configuration(), silent_microphone_metrics(), 7,
        false, true, std::nullopt, "2024-05-06T07:52:13.084Z"));
    // Byte order puts upper case before lower case inside a key too: microphoneRMSAmplitude stands
    // between microphonePeakAmplitude and microphoneSampleCount (P, R, S), and
    // transcriptSegmentCount comes before transcriptionBackend (S before i). The long gain values
    // are single-precision numbers widened to double, for example 1.15 becoming 1.149999976158142,
    // so they change if a gain is held in another type.
    const char* const expected =
        "{\n"
        "  \"artifactNames\": [\n"
        "    \"note.md\",\n"
        "    \"recording.mp3\",\n"
        "    \"transcript.jsonl\",\n"
        "    \"stt-chunks.jsonl\",\n"
        "    \"speaker-segments.jsonl\",\n"
        "    \"speaker-map.json\",\n"
        "    \"metadata.json\"\n"
        "  ],\n"
        "  \"audioBufferCount\": 10,\n"
        "  \"audioSampleCount\": 4800,\n"
        "  \"captureBackend\": \"tarn-coreaudio-host\",\n"
        "  \"chunkDurationSeconds\": 20.0,\n"
        "  \"emitPreviewSegments\": false,\n"
        "  \"endedAt\": \"2024-05-06T07:52:13.084Z\",\n"
        "  \"masterMixGain\": 1.149999976158142,\n"
        "  \"microphoneBufferCount\": 3,\n"
        "  \"microphoneChannels\": 1,\n"
        "  \"microphoneDeviceName\": \"Built-in Microphone\",\n"
        "  \"microphoneMixGain\": 2.4000000953674316,\n"
        "  \"microphoneNonzeroSampleCount\": 0,\n"
        "  \"microphonePeakAmplitude\": 0,\n"
        "  \"microphoneRMSAmplitude\": 0.0,\n"
        "  \"microphoneSampleCount\": 1440,\n"
        "  \"microphoneSampleFormat\": \"f32\",\n"
        "  \"microphoneSampleRate\": 48000.0,\n"
        "  \"microphoneStartOffsetMilliseconds\": 0,\n"
        "  \"microphoneWarning\": \"Microphone input delivered buffers, but every sample was "
        "zero. Check macOS Microphone permission for the app launching Quorvel and the selected "
        "input device.\",\n"
        "  \"notes\": [\n"
        "    \"Tarn native capture host completed.\",\n"
        "    \"Microphone input delivered buffers, but every sample was zero. Check macOS "
        "Microphone permission for the app launching Quorvel and the selected input device.\"\n"
        "  ],\n"
        "  \"previewBacklogExceeded\": false,\n"
        "  \"previewBacklogSeconds\": 45.5,\n"
        "  \"queueOverflowCount\": 0,\n"
        "  \"recordingExported\": true,\n"
        "  \"speakerLabelingDurationMilliseconds\": 0,\n"
        "  \"speakerLabelingProvider\": \"source-only\",\n"
        "  \"speakerLabelingStatus\": \"completed\",\n"
        "  \"speakerLabelingTimedOut\": false,\n"
        "  \"startedAt\": \"2024-05-06T09:08:09+02:00\",\n"
        "  \"systemMixGain\": 1.399999976158142,\n"
        "  \"systemStartOffsetMilliseconds\": 0,\n"
        "  \"title\": \"Title\",\n"
        "  \"transcriptSegmentCount\": 7,\n"
        "  \"transcriptionBackend\": \"local-stt-server-tarn\",\n"
        "  \"transcriptionModelIdentifier\": \"tiny\",\n"
        "  \"transcriptionModelPath\": \"/models/tiny.bin\"\n"
        "}";
    EXPECT_EQ(text, expected);
}

TEST(MeetingMetadata, TracksThatLostWritesSayItInTheNotes) {
    // Starting from the silent microphone makes two warnings apply at once, which lets the case
    // check their order as well as their text.
    CaptureMetrics lost = silent_microphone_metrics();
    lost.audioSampleCount = 9600;
    lost.audioFailedWriteSampleCount = 13920;
    const MeetingMetadata m = final_meeting_metadata("T", "S", test_configuration(), lost, 0, false,
                                                     true, std::nullopt, "E");
    // Lost writes are told in the notes alone and add no member of their own, so the count stays
    // at 37.
    ASSERT_EQ(m.as_object().size(), 37u);
    // The sample count is reported as the metrics give it: the 13920 lost samples are neither
    // added to 9600 nor taken from it.
    EXPECT_EQ(*m.find("audioSampleCount"), JsonValue(uint64_t{9600}));
    const JsonValue& notes = *m.find("notes");
    // Index 0 is left to the completed note, the microphone warning follows, and the lost samples
    // come last. The microphone's own loss was not set, hence the 0 in that sentence.
    ASSERT_EQ(notes.as_array().size(), 3u);
    EXPECT_EQ(notes.as_array()[1], JsonValue(WARNING));
    EXPECT_EQ(notes.as_array()[2],
              JsonValue("Part of the recording could not be written to disk: 13920 system audio "
                        "samples and 0 microphone samples are missing from their tracks or "
                        "silent in them. Check the free disk space and the file-size limits."));
}

// A failed stop's error leads the notes in place of the completed note,
// the warnings follow it, and labelling that was on did not complete.
TEST(MeetingMetadata, FailedStopSaysItsErrorInTheNotesAndLabellingFailed) {
    const std::string error = "failed to transcribe system track: refused";
    struct Case {
        bool labelling_disabled;
        const char* status;
    };
    // The same failed stop runs with labelling on and off: the failure turns the status to
    // "failed" in the first run, while "disabled" wins over it in the second.
    for (const Case& c : {Case{false, "failed"}, Case{true, "disabled"}}) {
        const MeetingMetadata m =
            final_meeting_metadata("T", "S", test_configuration(), silent_microphone_metrics(), 2,
                                   c.labelling_disabled, true, error, "E");
        ASSERT_EQ(m.as_object().size(), 37u);
        const JsonValue& notes = *m.find("notes");
        // Exactly two entries prove that the error replaced the completed note; had it been put in
        // front of that note, there would be three.
        ASSERT_EQ(notes.as_array().size(), 2u);
        EXPECT_EQ(notes.as_array()[0], JsonValue(error));
        EXPECT_EQ(notes.as_array()[1], JsonValue(WARNING));
        EXPECT_EQ(*m.find("speakerLabelingStatus"), JsonValue(c.status));
    }
}

// Covers when the warning appears and how values that are missing or have no JSON form are
// written.
TEST(MeetingMetadata, WarningAbsentValuesAndDisabledLabelling) {
    struct Case {
        const char* name;
        CaptureMetrics metrics;
        bool warned;
    };
    // Nothing was delivered, which differs from delivering zeros: a microphone that was off must
    // not be reported as silent.
    CaptureMetrics disabled_microphone;  // no samples at all
    CaptureMetrics heard_something = silent_microphone_metrics();
    // One indicator is enough to clear the warning: here the peak and the RMS stay zero and just
    // the sample count says that something was heard.
    heard_something.microphoneNonzeroSampleCount = 5;
    CaptureMetrics peak_only = silent_microphone_metrics();
    // A negative peak counts as sound, so a test for "greater than zero" would wrongly warn here.
    peak_only.microphonePeakAmplitude = -3;
    const Case cases[] = {
        {"silent", silent_microphone_metrics(), true},
        {"disabled", disabled_microphone, false},
        {"nonzero samples", heard_something, false},
        {"peak", peak_only, false},
    };
    for (const Case& c : cases) {
        const MeetingMetadata m = final_meeting_metadata("T", "S", test_configuration(), c.metrics,
                                                         0, false, true, std::nullopt, "E");
        // The count is the same with and without a warning, because microphoneWarning stays in the
        // object as null when there is nothing to say.
        ASSERT_EQ(m.as_object().size(), 37u);
        const JsonValue& notes = *m.find("notes");
        if (c.warned) {
            EXPECT_EQ(*m.find("microphoneWarning"), JsonValue(WARNING)) << c.name;
            EXPECT_EQ(notes.as_array().size(), 2u) << c.name;
        } else {
            // The key has to be present for this to work: find returns a pointer, and a missing
            // key would give a null pointer instead of a JSON null.
            EXPECT_TRUE(m.find("microphoneWarning")->is_null()) << c.name;
            EXPECT_EQ(notes.as_array().size(), 1u) << c.name;
        }
    }

    CaptureMetrics odd = disabled_microphone;
    // JSON has no number for NaN, so null is expected in its place.
    odd.microphoneRmsAmplitude = std::nan("");
    // The lowest 16-bit value has no positive counterpart in 16 bits; it has to be written with
    // its sign, not as a magnitude.
    odd.microphonePeakAmplitude = -32768;
    const std::string text = serialize_meeting_metadata(final_meeting_metadata(
        "T", "S", test_configuration(), odd, 0, true, false, std::nullopt, "E"));
    EXPECT_THAT(text, ::testing::HasSubstr("\"microphoneDeviceName\": null,"));
    EXPECT_THAT(text, ::testing::HasSubstr("\"microphoneSampleFormat\": null,"));
    EXPECT_THAT(text, ::testing::HasSubstr("\"microphoneRMSAmplitude\": null,"));
    EXPECT_THAT(text, ::testing::HasSubstr("\"microphonePeakAmplitude\": -32768,"));
    EXPECT_THAT(text, ::testing::HasSubstr("\"speakerLabelingProvider\": \"none\","));
    EXPECT_THAT(text, ::testing::HasSubstr("\"recordingExported\": false,"));
    EXPECT_THAT(text, ::testing::HasSubstr("\"speakerLabelingStatus\": \"disabled\","));
}

using MetadataFile = ScratchDirectoryTest;

// Each kind of bad content has to yield an empty object, so callers can look up members without
// first asking whether loading worked.
TEST_F(MetadataFile, LoadGivesTheObjectOrNothing) {
    struct Case {
        const char* name;
        const char* content;  // nullptr: no file
        size_t members;
    };
    const Case cases[] = {
        {"missing", nullptr, 0},
        {"object", R"({"startedAt": "x", "b": [1, {"c": null}]})", 2},
        {"surrounding space", " \n{\"a\": 1}\n ", 1},
        {"trailing characters", R"({"a": 1} x)", 0},
        {"two values", R"({"a": 1}{"b": 2})", 0},
        {"array", "[1, 2]", 0},
        {"string", "\"text\"", 0},
        {"not JSON", "title: x", 0},
        {"invalid UTF-8", "{\"a\": \"\xFF\"}", 0},
        {"empty", "", 0},
    };
    for (const Case& c : cases) {
        // The case name gives every case its own file, so "missing" cannot find one left by an
        // earlier case.
        const std::string file = path(std::string("m-") + c.name);
        // The "empty" case has a non-null pointer to no characters and therefore does create a
        // file, of zero bytes; the null pointer alone means no file.
        if (c.content) {
            ASSERT_TRUE(common::write_whole_file(file, c.content).ok());
        }
        const MeetingMetadata loaded = load_metadata_object(file);
        // Has to hold before as_object is used on the next line, and stops the test if it does
        // not.
        ASSERT_TRUE(loaded.is_object()) << c.name;
        EXPECT_EQ(loaded.as_object().size(), c.members) << c.name;
    }

    ASSERT_TRUE(common::write_whole_file(path("s"), R"({"startedAt": "2024-01-01"})").ok());
    EXPECT_EQ(find_metadata_started_at(load_metadata_object(path("s"))), "2024-01-01");
    // A number is not turned into text: 5 gives no start time, the same answer as a missing file.
    ASSERT_TRUE(common::write_whole_file(path("n"), R"({"startedAt": 5})").ok());
    EXPECT_EQ(find_metadata_started_at(load_metadata_object(path("n"))), std::nullopt);
    EXPECT_EQ(find_metadata_started_at(load_metadata_object(path("none"))), std::nullopt);
}

TEST_F(MetadataFile, ResumedSessionKeepsOldKeysTheNewObjectLacks) {
    const std::string file = path("metadata.json");
    // Five old members: three also exist in the new object and must lose their old values, two are
    // unknown to it and must survive. The nested keys are out of order on purpose, to show sorting
    // below the top level.
    const char* const old_file = R"({
        "title": "Old title", "endedAt": "old", "transcriptSegmentCount": 99,
        "customNote": {"z": 1, "a": [true]}, "Zeta": 1.5
    })";
    ASSERT_TRUE(common::write_whole_file(file, old_file).ok());
    ASSERT_TRUE(write_final_metadata("New title", "S", test_configuration(), file, true,
                                     CaptureMetrics{}, 4, false, true)
                    .ok());
    const MeetingMetadata merged = load_metadata_object(file);
    // 37 new members plus customNote and Zeta make 39; the three shared keys add nothing.
    EXPECT_EQ(merged.as_object().size(), 39u);
    EXPECT_EQ(*merged.find("title"), JsonValue("New title"));
    EXPECT_EQ(*merged.find("transcriptSegmentCount"), JsonValue(uint64_t{4}));
    // The value comes from the clock, so here it can just be told apart from the old one; its form
    // is checked at the end.
    EXPECT_NE(*merged.find("endedAt"), JsonValue("old"));
    EXPECT_EQ(*merged.find("Zeta"), JsonValue(1.5));
    // Old members are written in key order at every level: upper case first.
    const std::string text = read_text(file);
    // rfind with position 0 matches at the start of the text or not at all, which makes this a
    // prefix test. Zeta, an old member, lands before every new one.
    EXPECT_EQ(text.rfind("{\n  \"Zeta\": 1.5,\n  \"artifactNames\": [", 0), 0u) << text;
    EXPECT_THAT(text, ::testing::HasSubstr(
                          "  \"customNote\": {\n    \"a\": [\n      true\n    ],\n    \"z\": 1\n"
                          "  },\n"));

    // endedAt is the current UTC time with milliseconds.
    const std::string ended_at = merged.find("endedAt")->as_string();
    // A value such as 2024-05-06T07:52:13.084Z fits: three fraction digits are required even when
    // they are zeros.
    EXPECT_TRUE(matches_shape(ended_at, "dddd-dd-ddTdd:dd:dd.dddZ")) << ended_at;
}

TEST_F(MetadataFile, OldKeysAreIgnoredWhenNotResumedOrNotAnObject) {
    struct Case {
        const char* old_file;
        bool resumed;
    };
    // The first case has a usable old object but is not resumed; the other two are resumed but
    // hold an array and broken text. Neither kind of bad old file may make the write fail.
    const Case cases[] = {
        {R"({"customNote": 1})", false},
        {R"([{"customNote": 1}])", true},
        {"{broken", true},
    };
    for (const Case& c : cases) {
        // All cases use one path, so each starts by overwriting what the one before it wrote.
        const std::string file = path("metadata.json");
        ASSERT_TRUE(common::write_whole_file(file, c.old_file).ok());
        ASSERT_TRUE(write_final_metadata("T", "S", test_configuration(), file, c.resumed,
                                         CaptureMetrics{}, 0, false, true)
                        .ok());
        const MeetingMetadata written = load_metadata_object(file);
        EXPECT_EQ(written.as_object().size(), 37u) << c.old_file;
        // A null pointer means the key is absent, which is stricter than a member holding null.
        EXPECT_EQ(written.find("customNote"), nullptr) << c.old_file;
    }
}

TEST_F(MetadataFile, UnwritablePathFailsWithTheSystemsText) {
    // The parent folder does not exist, and the writer is expected to report that instead of
    // creating it.
    auto status = write_final_metadata("T", "S", test_configuration(), path("missing/m.json"),
                                       false, CaptureMetrics{}, 0, false, true);
    ASSERT_FALSE(status.ok());
    // The whole chain is compared, so context added in front of the system's message would fail
    // here.
    EXPECT_EQ(status.error().chain_text(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace quorvel::host

/*
 * Exercises the exported tap, aggregate-device and device-list functions against audio scenes
 * written as JSON instead of real hardware. Each test sets up a directory and a scene first, then
 * calls the functions while that scene is in scope. A scene describes devices and can also hold
 * faults, which make a named operation fail with a chosen status. The tap tests follow an object
 * from creation through use to destruction; the list tests compare the JSON text or its parsed
 * entries.
 */
#include "tap/tap_functions.h"

#include <gtest/gtest.h>

#include <string>

#include "quorvel/common/json_value.h"
#include "quorvel/platform/testing/scene_files.h"

namespace {

using quorvel::common::JsonValue;
using quorvel::platform::testing_support::SceneDirectory;
using quorvel::platform::testing_support::ScopedAudioScene;

// These are four-character codes read as big-endian numbers: 'unop' is 0x756E6F70, which is
// 1970171760. Spelling the numbers out keeps the tests independent of the constants the functions
// return.
constexpr OSStatus UNOP = 1970171760;
constexpr OSStatus BAD_OBJECT = 560947818;
constexpr OSStatus WHAT = 2003329396;
// 'nope' is not one of the statuses the tap functions produce themselves, so seeing it shows that
// a status from the system call was passed through.
constexpr OSStatus NOPE = 1852797029;

// The system format is stereo 32-bit float, so a frame takes 2 * 4 = 8 bytes.
const char* const TWO_SPEAKERS = R"({
  "pace": 0,
  "defaultOutput": "Speakers",
  "outputDevices": [{"uid": "Speakers", "name": "Built-in Speakers", "transport": "bltn"},
                    {"uid": "Headset", "name": "Headset", "transport": "usb "}],
  "systemAudio": {"sampleRate": 44100, "channels": 2, "format": "F32", "bytesPerFrame": 8}
})";

// The argument is pasted in unquoted as the value of "faults", so it must itself be a complete
// JSON object.
std::string scene_with_faults(const std::string& faults) {
    return R"({"pace": 0, "outputDevices": [{"uid": "Speakers", "name": "Speakers"}],
               "faults": )" +
           faults + "}";
}

// Copies the text before freeing it, so callers own nothing. A null result fails the test and
// returns an empty string, which also differs from "[]".
std::string copy_device_list() {
    char* text = quorvel_copy_output_devices_json();
    EXPECT_NE(text, nullptr);
    if (text == nullptr) return {};
    std::string copy(text);
    quorvel_free_c_string(text);
    return copy;
}

TEST(ProcessTap, UidChoosesBetweenDeviceTapAndMonoGlobalTap) {
    SceneDirectory dir;
    ScopedAudioScene scene(dir, TWO_SPEAKERS);
    struct Case {
        const char* uid;
        UInt32 channels;
        UInt32 bytes_per_frame;
    };
    // Null and empty must both give the mono tap, with 1 channel * 4 bytes = 4 per frame, while
    // "Headset" keeps the scene's 2 channels and 8 bytes.
    for (const Case& c : {Case{nullptr, 1, 4}, Case{"", 1, 4}, Case{"Headset", 2, 8}}) {
        const std::string what = c.uid == nullptr ? "null" : '"' + std::string(c.uid) + '"';
        AudioObjectID tap = 0;
        ASSERT_EQ(quorvel_create_process_tap_for_device(c.uid, &tap), 0) << what;
        EXPECT_NE(tap, 0u);
        AudioStreamBasicDescription format{};
        ASSERT_EQ(quorvel_read_tap_format(tap, &format), 0) << what;
        EXPECT_EQ(format.mSampleRate, 44100.0) << what;
        EXPECT_EQ(format.mFormatID, kAudioFormatLinearPCM) << what;
        EXPECT_TRUE(format.mFormatFlags & kAudioFormatFlagIsFloat) << what;
        EXPECT_EQ(format.mChannelsPerFrame, c.channels) << what;
        EXPECT_EQ(format.mBytesPerFrame, c.bytes_per_frame) << what;
        EXPECT_EQ(format.mBitsPerChannel, 32u) << what;
        EXPECT_EQ(quorvel_destroy_process_tap(tap), 0) << what;
        // A stale id must be refused, which shows that the destroy call really removed the tap.
        EXPECT_EQ(quorvel_read_tap_format(tap, &format), BAD_OBJECT) << what;
    }
    AudioObjectID tap = 0;
    // Unlike a missing UID, an unknown one must fail and not fall back to the global tap.
    EXPECT_NE(quorvel_create_process_tap_for_device("NoSuchDevice", &tap), 0);
}

TEST(ProcessTap, AggregateDeviceOverTheTapIsNamedAndDestroyed) {
    SceneDirectory dir;
    ScopedAudioScene scene(dir, TWO_SPEAKERS);
    AudioObjectID tap = 0;
    ASSERT_EQ(quorvel_create_process_tap_for_device(nullptr, &tap), 0);
    AudioObjectID device = 0;
    ASSERT_EQ(quorvel_create_aggregate_device(tap, &device), 0);
    EXPECT_NE(device, tap);

    // The property value is a string reference, so the size passed is that of a pointer. The
    // reader owns the returned string and releases it after copying the text out.
    auto read_text = [&](AudioObjectPropertySelector selector) {
        AudioObjectPropertyAddress address{selector, kAudioObjectPropertyScopeGlobal, 0};
        CFStringRef text = nullptr;
        UInt32 size = sizeof(text);
        EXPECT_EQ(AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, &text), 0);
        char buffer[128] = {};
        EXPECT_TRUE(CFStringGetCString(text, buffer, sizeof(buffer), kCFStringEncodingUTF8));
        CFRelease(text);
        return std::string(buffer);
    };
    EXPECT_EQ(read_text(kAudioObjectPropertyName), "Quorvel System Audio Capture");
    const std::string uid = read_text(kAudioDevicePropertyDeviceUID);
    // Just the ending is checked, which leaves the part before it free to vary.
    EXPECT_TRUE(uid.ends_with(".AggregateTap.Tarn")) << uid;

    // The aggregate device goes before the tap it is built on. Destroying it a second time must
    // report a bad object.
    EXPECT_EQ(quorvel_destroy_aggregate_device(device), 0);
    EXPECT_EQ(quorvel_destroy_aggregate_device(device), BAD_OBJECT);
    EXPECT_EQ(quorvel_destroy_process_tap(tap), 0);
    // Without a tap there is nothing to aggregate.
    EXPECT_NE(quorvel_create_aggregate_device(tap, &device), 0);
}

TEST(ProcessTap, DestroyingIdZeroCallsNothing) {
    SceneDirectory dir;
    // Any call of the destroy operations would return 7.
    ScopedAudioScene scene(dir, scene_with_faults(R"({"AudioHardwareDestroyProcessTap": 7,
                                                     "AudioHardwareDestroyAggregateDevice": 7})"));
    EXPECT_EQ(quorvel_destroy_process_tap(0), 0);
    EXPECT_EQ(quorvel_destroy_aggregate_device(0), 0);
    // Id 5 was never created, yet 7 comes back. That proves the faults are active, so the zeros
    // above mean the operations were not called.
    EXPECT_EQ(quorvel_destroy_process_tap(5), 7);
    EXPECT_EQ(quorvel_destroy_aggregate_device(5), 7);
}

// Runs create, read and aggregate in order for each fault. The steps before the named one must
// succeed, so a fault that shows up too early fails the test as well.
TEST(ProcessTap, EachFaultFailsItsStepWithItsStatus) {
    enum class Step { CreateTap, ReadFormat, CreateAggregate };
    struct Case {
        const char* faults;
        const char* uid;
        Step step;
        OSStatus status;
    };
    // The failing initialiser appears with and without a UID because each choice uses a different
    // one. An empty tap UID gets the functions' own bad-object status, whereas 1234 is passed
    // through as it is. "nope" and 1852797029 are two spellings of the same status.
    const Case cases[] = {
        {R"({"TapDescriptionClass": "missing"})", nullptr, Step::CreateTap, UNOP},
        {R"({"TapDescriptionInit": "nil"})", nullptr, Step::CreateTap, UNOP},
        {R"({"TapDescriptionInit": "nil"})", "Speakers", Step::CreateTap, UNOP},
        {R"({"AudioHardwareCreateProcessTap": "nope"})", nullptr, Step::CreateTap, NOPE},
        {R"({"AudioObjectGetPropertyData": -50})", nullptr, Step::ReadFormat, -50},
        {R"({"TapUID": "empty"})", nullptr, Step::CreateAggregate, BAD_OBJECT},
        {R"({"TapUID": 1234})", nullptr, Step::CreateAggregate, 1234},
        {R"({"AggregateDescriptionObjects": "fail"})", nullptr, Step::CreateAggregate, WHAT},
        {R"({"AudioHardwareCreateAggregateDevice": 1852797029})", nullptr, Step::CreateAggregate,
         NOPE},
    };
    for (const Case& c : cases) {
        // A new scene for each case keeps one fault from carrying over into the next.
        SceneDirectory dir;
        ScopedAudioScene scene(dir, scene_with_faults(c.faults));
        AudioObjectID tap = 0;
        OSStatus status = quorvel_create_process_tap_for_device(c.uid, &tap);
        // No tap was created, so there is nothing to read or destroy.
        if (c.step == Step::CreateTap) {
            EXPECT_EQ(status, c.status) << c.faults;
            continue;
        }
        ASSERT_EQ(status, 0) << c.faults;
        AudioStreamBasicDescription format{};
        status = quorvel_read_tap_format(tap, &format);
        // Creating a tap reads no property, so the property fault first shows here.
        if (c.step == Step::ReadFormat) {
            EXPECT_EQ(status, c.status) << c.faults;
        } else {
            ASSERT_EQ(status, 0) << c.faults;
            AudioObjectID device = 0;
            EXPECT_EQ(quorvel_create_aggregate_device(tap, &device), c.status) << c.faults;
        }
        // The tap stays the caller's to destroy.
        EXPECT_EQ(quorvel_destroy_process_tap(tap), 0) << c.faults;
    }
}

// Of the twelve output devices, ten are expected: "nameless" has a null name and "streamless" has
// no output streams. The microphone must not appear either. Both "blue" and "blea" become
// "bluetooth", while "virt", the number 7 and null all become "other".
TEST(OutputDevices, ListsOutputCapableReadableDevicesInOrder) {
    SceneDirectory dir;
    ScopedAudioScene scene(dir, R"({
      "defaultOutput": "usb",
      "outputDevices": [
        {"uid": "airplay", "name": "TV", "transport": "airp"},
        {"uid": "nameless", "name": null, "transport": "bltn"},
        {"uid": "classic", "name": "Old Headset", "transport": "blue"},
        {"uid": "streamless", "name": "Line In", "transport": "bltn", "outputStreams": 0},
        {"uid": "le", "name": "Buds \"LE\"", "transport": "blea"},
        {"uid": "builtin", "name": "Speakers", "transport": "bltn", "outputStreams": 2},
        {"uid": "dp", "name": "Monitor", "transport": "dprt"},
        {"uid": "hdmi", "name": "TV 2", "transport": "hdmi"},
        {"uid": "usb", "name": "Interface", "transport": "usb "},
        {"uid": "virtual", "name": "Loopback", "transport": "virt"},
        {"uid": "numeric", "name": "Numbered", "transport": 7},
        {"uid": "unknown", "name": "Mystery", "transport": null}
      ],
      "inputDevices": [{"name": "Microphone"}]
    })");
    const std::string text = copy_device_list();
    auto list = quorvel::common::parse_json_value(text);
    ASSERT_TRUE(list.ok()) << text;
    // Writing the parsed list out again must give the same text, so stray whitespace or different
    // escaping would fail here.
    EXPECT_EQ(quorvel::common::to_json_string(*list), text) << "not compact";
    struct Expected {
        const char* id;
        const char* name;
        const char* transport;
        bool bluetooth;
    };
    const Expected expected[] = {
        {"airplay", "TV", "airplay", false},      {"classic", "Old Headset", "bluetooth", true},
        {"le", "Buds \"LE\"", "bluetooth", true}, {"builtin", "Speakers", "built-in", false},
        {"dp", "Monitor", "display-port", false}, {"hdmi", "TV 2", "hdmi", false},
        {"usb", "Interface", "usb", false},       {"virtual", "Loopback", "other", false},
        {"numeric", "Numbered", "other", false},  {"unknown", "Mystery", "other", false},
    };
    // Stops the test on a wrong count, since the loop below indexes the list by the expected
    // entries.
    ASSERT_EQ(list->as_array().size(), std::size(expected)) << text;
    for (size_t i = 0; i < std::size(expected); ++i) {
        const JsonValue& entry = list->as_array()[i];
        // Exactly the five fields checked below, so an added field fails the test too.
        ASSERT_EQ(entry.as_object().size(), 5u) << text;
        EXPECT_EQ(entry.find("id")->as_string(), expected[i].id);
        EXPECT_EQ(entry.find("name")->as_string(), expected[i].name);
        EXPECT_EQ(entry.find("transport")->as_string(), expected[i].transport);
        EXPECT_EQ(entry.find("isBluetooth")->as_bool(), expected[i].bluetooth);
        // Compares text, not pointers; "usb" is the scene's default output, so no other entry may
        // be marked.
        EXPECT_EQ(entry.find("isDefault")->as_bool(), std::string(expected[i].id) == "usb");
    }
}

// Covers a scene that names no default output and one where asking for it fails. In both cases the
// two devices must still be listed, just with none marked as default.
TEST(OutputDevices, WithoutDefaultOutputNoEntryIsDefault) {
    for (const char* faults : {"{}", R"({"DefaultOutputDevice": "stop"})"}) {
        SceneDirectory dir;
        ScopedAudioScene scene(dir, R"({"outputDevices": [{"uid": "a", "name": "A"},
                                                          {"uid": "b", "name": "B"}],
                                        "faults": )" +
                                        std::string(faults) + "}");
        auto list = quorvel::common::parse_json_value(copy_device_list());
        ASSERT_TRUE(list.ok());
        ASSERT_EQ(list->as_array().size(), 2u) << faults;
        for (const JsonValue& entry : list->as_array()) {
            EXPECT_FALSE(entry.find("isDefault")->as_bool()) << faults;
        }
    }
}

// The first three scenes contain a device, so an empty array there can come only from the fault.
// The last has neither devices nor faults and must give the same text.
TEST(OutputDevices, EveryFailureGivesExactlyAnEmptyArray) {
    const char* const scenes[] = {
        R"({"outputDevices": [{"uid": "a", "name": "A"}], "faults": {"DeviceList": "!obj"}})",
        R"({"outputDevices": [{"uid": "a", "name": "A"}],
            "faults": {"AudioObjectGetPropertyDataSize": 1}})",
        R"({"outputDevices": [{"uid": "a", "name": "A"}],
            "faults": {"AggregateDescriptionObjects": "fail"}})",
        R"({})",
    };
    for (const char* json : scenes) {
        SceneDirectory dir;
        ScopedAudioScene scene(dir, json);
        EXPECT_EQ(copy_device_list(), "[]") << json;
    }
    // Passes simply by returning, as null must be accepted.
    quorvel_free_c_string(nullptr);
}

}  // namespace

// The tables both backends keep, with procedures that run no thread, so that
// the refusals of a procedure's own thread can be played without one.

#include "tap_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "platform_object.h"

namespace quorvel::platform {
namespace {

// The registry reads nothing of a stream but `format`, so a fake needs no more.
struct FakeStream {
    AudioStreamBasicDescription format{};
};

// Reports its own end through a counter that the test shares and that outlives it, so a test can
// tell a procedure dropped from a table from one really destroyed. `stops` counts stop() calls
// apart from that, as the destructor does not call stop().
struct FakeProc {
    explicit FakeProc(std::shared_ptr<int> ended) : ended(std::move(ended)) {}
    ~FakeProc() { ++*ended; }

    OSStatus stop() {
        ++stops;
        return kAudioHardwareNoError;
    }
    bool on_own_thread() const { return own_thread.load(); }

    std::shared_ptr<int> ended;
    int stops = 0;
    // Set by a test to make the registry believe that the call comes from the procedure's own
    // thread.
    std::atomic<bool> own_thread{false};
};

using Registry = TapRegistry<FakeStream, FakeProc>;

// The counter lives inside the returned function, so taps and aggregate devices of one registry
// draw from a single sequence and a test can predict each id.
Registry::FreshId ids_from(AudioObjectID first) {
    return [next = first]() mutable { return next++; };
}

// {"name": name, "uid": uid, "taps": [{"uid": tap_uid}]}, the taps left out
// when `tap_uid` is empty.
class Description {
public:
    explicit Description(const std::string& tap_uid) {
        dictionary_ = CFDictionaryCreateMutable(kCFAllocatorDefault, 3, nullptr, nullptr);
        set(dictionary_, "name", string("Meeting"));
        set(dictionary_, "uid", string("aggregate-uid"));
        // Without a "taps" entry the description names no first tap, one of the two cases
        // add_aggregate() refuses.
        if (tap_uid.empty()) return;
        CFMutableArrayRef taps = CFArrayCreateMutable(kCFAllocatorDefault, 1, nullptr);
        CFMutableDictionaryRef tap =
            CFDictionaryCreateMutable(kCFAllocatorDefault, 1, nullptr, nullptr);
        set(tap, "uid", string(tap_uid));
        CFArrayAppendValue(taps, tap);
        CFRelease(tap);
        set(dictionary_, "taps", taps);
    }
    ~Description() { CFRelease(dictionary_); }

    // Lends the dictionary without a new reference. A temporary Description lasts to the end of
    // the full expression, which covers the add_aggregate() call it is passed to.
    CFDictionaryRef get() const { return dictionary_; }

private:
    static CFStringRef string(const std::string& text) {
        return CFStringCreateWithCString(kCFAllocatorDefault, text.c_str(), kCFStringEncodingUTF8);
    }
    // Hands `value` over to the dictionary.
    static void set(CFMutableDictionaryRef dictionary, const char* key, CFTypeRef value) {
        CFStringRef key_string = string(key);
        CFDictionarySetValue(dictionary, key_string, value);
        CFRelease(key_string);
        CFRelease(value);
    }

    CFMutableDictionaryRef dictionary_;
};

// Gives "?" both when the property cannot be read and when its value is no string, so a failure
// shows up as a plain mismatch in the comparing test.
std::string string_property(const Registry& registry, AudioObjectID object,
                            AudioObjectPropertySelector selector) {
    AudioObjectPropertyAddress address{selector, kAudioObjectPropertyScopeGlobal, 0};
    CFStringRef value = nullptr;
    // Goes in as the room at `value`, here one string reference.
    UInt32 size = sizeof(value);
    if (registry.read_property(object, address, size, &value) != kAudioHardwareNoError) return "?";
    std::string text = platform_string_value(value).value_or("?");
    // The string read from a property comes with a reference that the reader must release.
    CFRelease(value);
    return text;
}

// Follows one tap into an aggregate device: two refused descriptions first, then the right one,
// then a procedure that shows which stream the device was given.
TEST(TapRegistry, AggregateTakesItsFirstTapsStreamAndNoIdWhenThatTapIsUnknown) {
    Registry registry(ids_from(40));
    FakeStream stream;
    // An unusual channel count marks this stream, so it can be recognised when it comes back
    // through the aggregate.
    stream.format.mChannelsPerFrame = 3;
    const AudioObjectID tap = registry.add_tap("tap name", stream);
    EXPECT_EQ(tap, 40u);
    const std::string tap_uid = string_property(registry, tap, kAudioTapPropertyUID);
    // The UID is a UUID in text form: 32 hex digits and 4 hyphens.
    EXPECT_EQ(tap_uid.size(), 36u);
    EXPECT_EQ(string_property(registry, tap, kAudioObjectPropertyName), "tap name");

    AudioObjectID device = 0;
    EXPECT_EQ(registry.add_aggregate(Description("").get(), device),
              kAudioHardwareIllegalOperationError);
    // This description does name a tap, but its UID matches none in the table.
    EXPECT_EQ(registry.add_aggregate(Description("not-a-tap").get(), device),
              kAudioHardwareIllegalOperationError);
    ASSERT_EQ(registry.add_aggregate(Description(tap_uid).get(), device), kAudioHardwareNoError);
    // The tap took 40, and the two refusals used up no id, so the device gets 41.
    EXPECT_EQ(device, 41u);
    EXPECT_EQ(string_property(registry, device, kAudioDevicePropertyDeviceUID), "aggregate-uid");
    EXPECT_EQ(string_property(registry, device, kAudioObjectPropertyName), "Meeting");

    UInt32 channels_seen = 0;
    AudioDeviceIOProcID proc = nullptr;
    auto ended = std::make_shared<int>(0);
    // The registry calls this with its lock held, so it must not call the registry itself. It
    // notes the channel count of the stream it is given.
    auto make = [&](const FakeStream& given) {
        channels_seen = given.format.mChannelsPerFrame;
        return std::make_shared<FakeProc>(ended);
    };
    // A tap's id is valid but names no aggregate device, so it is refused before `make` runs.
    EXPECT_EQ(registry.add_io_proc(tap, make, proc), kAudioHardwareBadDeviceError);
    ASSERT_EQ(registry.add_io_proc(device, make, proc), kAudioHardwareNoError);
    EXPECT_EQ(channels_seen, 3u);
    // One tap, one aggregate device and one procedure; the zero is the input streams, as nothing
    // here counts itself as one.
    EXPECT_EQ(registry.allocated_objects(), (AllocatedObjects{1, 1, 1, 0}));
}

// Removing a procedure or its device from the procedure's own thread would make that thread wait
// for itself. Both calls must be refused with the tables left as they were, while a plain stop
// goes through.
TEST(TapRegistry, NothingIsTakenFromUnderAProcedureRunningOnItsOwnThread) {
    auto ended = std::make_shared<int>(0);
    // Declared outside the registry's scope, like `ended`, so that both can be used after the
    // registry is gone.
    std::shared_ptr<FakeProc> running;
    AudioDeviceIOProcID proc = nullptr;
    AudioObjectID device = 0;
    {
        Registry registry(ids_from(1000));
        const AudioObjectID tap = registry.add_tap("tap", FakeStream{});
        const std::string tap_uid = string_property(registry, tap, kAudioTapPropertyUID);
        ASSERT_EQ(registry.add_aggregate(Description(tap_uid).get(), device),
                  kAudioHardwareNoError);
        // Keeps a second reference to the procedure, so the test can set its flag and read its
        // counters while the registry holds it.
        auto make = [&](const FakeStream&) { return running = std::make_shared<FakeProc>(ended); };
        ASSERT_EQ(registry.add_io_proc(device, make, proc), kAudioHardwareNoError);
        // The id is the record's address, which is how it can be turned back into the procedure
        // here.
        EXPECT_EQ(reinterpret_cast<FakeProc*>(proc), running.get());

        running->own_thread = true;
        EXPECT_EQ(registry.remove_io_proc(device, proc), kAudioHardwareIllegalOperationError);
        EXPECT_EQ(registry.remove_aggregate(device), kAudioHardwareIllegalOperationError);
        // The refused calls removed nothing, and the next check shows that they did not stop the
        // procedure either.
        EXPECT_EQ(registry.allocated_objects(), (AllocatedObjects{1, 1, 1, 0}));
        EXPECT_EQ(running->stops, 0);

        // Stopping is allowed from there; the procedure decides what it means.
        EXPECT_EQ(registry.stop_io_proc(device, proc), kAudioHardwareNoError);
        EXPECT_EQ(running->stops, 1);
        running->own_thread = false;
        // Drops the test's reference, which leaves the registry as the only owner. The counter
        // still at 0 shows that it kept the procedure alive.
        running.reset();
        EXPECT_EQ(*ended, 0);
    }
    // The registry's end lets go of every procedure it still held.
    EXPECT_EQ(*ended, 1);
}

}  // namespace
}  // namespace quorvel::platform

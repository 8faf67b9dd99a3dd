#pragma once

// A tap and an aggregate device over it, made through the platform calls as
// the capture host makes them, for tests of the backends.

#include <gtest/gtest.h>

#include "quorvel/platform/coreaudio.h"

namespace quorvel::platform::testing_support {

// A tap (of the device with `uid`, or the mono global tap) and an aggregate
// device over it, made through the platform calls; destroyed at the end.
struct TapDevice {
    AudioObjectID tap = 0;
    AudioObjectID device = 0;

    explicit TapDevice(const char* uid = nullptr) {
        CFArrayRef processes = CFArrayCreateMutable(kCFAllocatorDefault, 0, nullptr);
        CATapDescription* description = CATapDescriptionAlloc(objc_getClass("CATapDescription"));
        CFStringRef uid_text = nullptr;
        if (uid != nullptr) {
            uid_text = CFStringCreateWithCString(kCFAllocatorDefault, uid, kCFStringEncodingUTF8);
            description = CATapDescriptionInitExcludingProcessesAndDeviceUID(description, processes,
                                                                             uid_text, 0);
            CFRelease(uid_text);
        } else {
            description =
                CATapDescriptionInitMonoGlobalTapButExcludeProcesses(description, processes);
        }
        CFRelease(processes);
        EXPECT_NE(description, nullptr);
        EXPECT_EQ(AudioHardwareCreateProcessTap(description, &tap), 0);
        CFRelease(description);

        AudioObjectPropertyAddress address{kAudioTapPropertyUID, kAudioObjectPropertyScopeGlobal,
                                           0};
        CFStringRef tap_uid = nullptr;
        UInt32 size = sizeof(tap_uid);
        EXPECT_EQ(AudioObjectGetPropertyData(tap, &address, 0, nullptr, &size, &tap_uid), 0);
        CFMutableDictionaryRef sub_tap = CFDictionaryCreateMutable(nullptr, 1, nullptr, nullptr);
        CFStringRef key = CFStringCreateWithCString(nullptr, "uid", kCFStringEncodingUTF8);
        CFDictionarySetValue(sub_tap, key, tap_uid);
        CFMutableArrayRef taps = CFArrayCreateMutable(nullptr, 1, nullptr);
        CFArrayAppendValue(taps, sub_tap);
        CFMutableDictionaryRef description_dict =
            CFDictionaryCreateMutable(nullptr, 1, nullptr, nullptr);
        CFStringRef taps_key = CFStringCreateWithCString(nullptr, "taps", kCFStringEncodingUTF8);
        CFDictionarySetValue(description_dict, taps_key, taps);
        EXPECT_EQ(AudioHardwareCreateAggregateDevice(description_dict, &device), 0);
        for (CFTypeRef object :
             {CFTypeRef(tap_uid), CFTypeRef(sub_tap), CFTypeRef(key), CFTypeRef(taps),
              CFTypeRef(description_dict), CFTypeRef(taps_key)}) {
            CFRelease(object);
        }
    }

    ~TapDevice() {
        if (device != 0) AudioHardwareDestroyAggregateDevice(device);
        if (tap != 0) AudioHardwareDestroyProcessTap(tap);
    }
};

}  // namespace quorvel::platform::testing_support

/*
 * Wraps a single audio tap in a CoreAudio aggregate device and destroys such a device again.
 * Creation reads the tap's UID, builds a description dictionary whose tap list holds that UID, and
 * passes it to CoreAudio, which writes the new device id. The tap must therefore exist before the
 * device is created. A caller keeps the returned id and hands it to the destroy function.
 */
#include <vector>

#include "tap/platform_ref.h"
#include "tap/tap_functions.h"
#include "tap/tap_statuses.h"

using quorvel::host::PlatformRef;

namespace {

constexpr const char* AGGREGATE_DEVICE_NAME = "Quorvel System Audio Capture";
constexpr const char* AGGREGATE_DEVICE_UID = "com.quorvel.nativehost.AggregateTap.Tarn";

}  // namespace

extern "C" {

// Failures before the final call leave `*out_device_id` unwritten, so a caller that always
// destroys afterwards must set it to `kAudioObjectUnknown` first.
OSStatus quorvel_create_aggregate_device(AudioObjectID tap_id, AudioObjectID* out_device_id) {
    const AudioObjectPropertyAddress address{kAudioTapPropertyUID, kAudioObjectPropertyScopeGlobal,
                                             kAudioObjectPropertyElementMain};
    CFStringRef tap_uid = nullptr;
    UInt32 size = sizeof(tap_uid);
    OSStatus status = AudioObjectGetPropertyData(tap_id, &address, 0, nullptr, &size, &tap_uid);
    if (status != 0) return status;
    // The property read hands over a reference the caller must release; taking ownership here
    // covers the empty UID return below as well.
    PlatformRef owned_uid(tap_uid);
    if (tap_uid == nullptr || CFStringGetLength(tap_uid) == 0) {
        return quorvel::host::TAP_STATUS_BAD_OBJECT;
    }

    // Every object made here is released on the way out, whatever fails.
    std::vector<PlatformRef> made;
    // Eleven objects are kept below, so the vector does not reallocate while they are added.
    made.reserve(12);
    auto keep = [&made](CFTypeRef object) {
        made.emplace_back(object);
        return object;
    };
    auto text = [&keep](const char* utf8) {
        return keep(CFStringCreateWithCString(kCFAllocatorDefault, utf8, kCFStringEncodingUTF8));
    };

    // The null callbacks mean that these containers do not retain what is put in them. `made` and
    // `owned_uid` must stay alive until the create call has returned.
    CFMutableDictionaryRef sub_tap = const_cast<CFMutableDictionaryRef>(
        keep(CFDictionaryCreateMutable(kCFAllocatorDefault, 1, nullptr, nullptr)));
    CFStringRef uid_key = text("uid");
    CFMutableArrayRef taps =
        const_cast<CFMutableArrayRef>(keep(CFArrayCreateMutable(kCFAllocatorDefault, 1, nullptr)));
    CFMutableDictionaryRef description = const_cast<CFMutableDictionaryRef>(
        keep(CFDictionaryCreateMutable(kCFAllocatorDefault, 5, nullptr, nullptr)));
    CFStringRef private_key = text("private");
    CFStringRef autostart_key = text("tapautostart");
    CFStringRef name_key = text("name");
    CFStringRef name = text(AGGREGATE_DEVICE_NAME);
    CFStringRef device_uid_key = text("uid");
    CFStringRef device_uid = text(AGGREGATE_DEVICE_UID);
    CFStringRef taps_key = text("taps");
    // One check covers every creation above, since `keep` stores null results too. It has to come
    // before the first insertion.
    for (const PlatformRef& object : made) {
        if (!object) return quorvel::host::TAP_STATUS_UNSPECIFIED;
    }

    CFDictionarySetValue(sub_tap, uid_key, tap_uid);
    CFArrayAppendValue(taps, sub_tap);
    CFDictionarySetValue(description, private_key, kCFBooleanTrue);
    CFDictionarySetValue(description, autostart_key, kCFBooleanFalse);
    CFDictionarySetValue(description, name_key, name);
    CFDictionarySetValue(description, device_uid_key, device_uid);
    CFDictionarySetValue(description, taps_key, taps);
    return AudioHardwareCreateAggregateDevice(description, out_device_id);
}

OSStatus quorvel_destroy_aggregate_device(AudioObjectID device_id) {
    // Accepting the unknown id as success lets teardown run when no device was made.
    if (device_id == kAudioObjectUnknown) return 0;
    return AudioHardwareDestroyAggregateDevice(device_id);
}

}  // extern "C"

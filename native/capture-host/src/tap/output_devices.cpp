/*
 * Lists the audio devices that have output streams as JSON text for a C caller. The device ids
 * come from the system object, each device is turned into a dictionary or skipped, and the
 * finished array goes through the JSON serializer into a malloc'd string. Failures along the way
 * yield "[]", so a caller cannot tell an error from a machine without outputs. The string belongs
 * to the caller, who returns it through the free function at the end.
 */
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "tap/platform_ref.h"
#include "tap/tap_functions.h"

using quorvel::host::platform_string_utf8;
using quorvel::host::PlatformRef;

namespace {

AudioObjectPropertyAddress global_address(AudioObjectPropertySelector selector) {
    return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

// A string property as a retained reference, or nothing when the read fails
// or gives no string.
PlatformRef read_string_property(AudioObjectID object, AudioObjectPropertySelector selector) {
    const AudioObjectPropertyAddress address = global_address(selector);
    CFStringRef text = nullptr;
    UInt32 size = sizeof(text);
    if (AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &text) != 0) {
        return PlatformRef();
    }
    return PlatformRef(text);
}

// Both Bluetooth kinds share one name here, and `append_device` tests the same two constants for
// `isBluetooth`; a change to one place needs the other. Unlisted transports, including the zero
// left by a failed read, become "other".
const char* transport_name(UInt32 transport) {
    switch (transport) {
        case kAudioDeviceTransportTypeAirPlay:
            return "airplay";
        case kAudioDeviceTransportTypeBluetooth:
        case kAudioDeviceTransportTypeBluetoothLE:
            return "bluetooth";
        case kAudioDeviceTransportTypeBuiltIn:
            return "built-in";
        case kAudioDeviceTransportTypeDisplayPort:
            return "display-port";
        case kAudioDeviceTransportTypeHDMI:
            return "hdmi";
        case kAudioDeviceTransportTypeUSB:
            return "usb";
        default:
            return "other";
    }
}

char* copy_c_string(const char* bytes, size_t length) {
    // The extra byte holds the terminator, because the source bytes need not end in one: "[]" with
    // length 2 takes 3 bytes.
    char* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, bytes, length);
    copy[length] = '\0';
    return copy;
}

// Can still be null when even this small allocation fails, so callers of the exported function
// must handle null.
char* empty_list() { return copy_c_string("[]", 2); }

// Appends one device's entry; false when an object cannot be made.
bool append_device(CFMutableArrayRef devices, AudioObjectID device,
                   const std::optional<std::string>& default_uid) {
    const AudioObjectPropertyAddress streams_address{kAudioDevicePropertyStreams,
                                                     kAudioObjectPropertyScopeOutput,
                                                     kAudioObjectPropertyElementMain};
    // The size alone answers the question, so the stream list is never fetched. An input-only
    // device reports zero bytes in the output scope, and a failed query is treated the same way.
    UInt32 streams_size = 0;
    if (AudioObjectGetPropertyDataSize(device, &streams_address, 0, nullptr, &streams_size) != 0 ||
        streams_size == 0) {
        return true;  // no output streams
    }
    PlatformRef uid = read_string_property(device, kAudioDevicePropertyDeviceUID);
    PlatformRef name = read_string_property(device, kAudioObjectPropertyName);
    auto uid_text = platform_string_utf8(uid.get());
    // A device without a readable UID or name is skipped, yet the result is true: false would make
    // the caller drop the whole list.
    if (!uid_text || !platform_string_utf8(name.get())) return true;

    const AudioObjectPropertyAddress transport_address =
        global_address(kAudioDevicePropertyTransportType);
    UInt32 transport = 0;
    UInt32 transport_size = sizeof(transport);
    if (AudioObjectGetPropertyData(device, &transport_address, 0, nullptr, &transport_size,
                                   &transport) != 0) {
        // A failed transport read does not cost the device its entry; it is listed as "other" and
        // not Bluetooth.
        transport = 0;
    }
    // Devices are matched by UID text, and with no known default UID every entry gets false.
    const bool is_default = default_uid.has_value() && *default_uid == *uid_text;
    const bool is_bluetooth = transport == kAudioDeviceTransportTypeBluetooth ||
                              transport == kAudioDeviceTransportTypeBluetoothLE;

    PlatformRef entry(CFDictionaryCreateMutable(kCFAllocatorDefault, 5, nullptr, nullptr));
    auto key = [](const char* text) {
        return PlatformRef(
            CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingUTF8));
    };
    PlatformRef id_key = key("id");
    PlatformRef name_key = key("name");
    PlatformRef default_key = key("isDefault");
    PlatformRef transport_key = key("transport");
    PlatformRef bluetooth_key = key("isBluetooth");
    PlatformRef transport_text = key(transport_name(transport));
    if (!entry || !id_key || !name_key || !default_key || !transport_key || !bluetooth_key ||
        !transport_text) {
        return false;
    }
    auto* dictionary = const_cast<CFMutableDictionaryRef>(entry.get());
    CFDictionarySetValue(dictionary, id_key.get(), uid.get());
    CFDictionarySetValue(dictionary, name_key.get(), name.get());
    CFDictionarySetValue(dictionary, default_key.get(),
                         is_default ? kCFBooleanTrue : kCFBooleanFalse);
    CFDictionarySetValue(dictionary, transport_key.get(), transport_text.get());
    CFDictionarySetValue(dictionary, bluetooth_key.get(),
                         is_bluetooth ? kCFBooleanTrue : kCFBooleanFalse);
    CFArrayAppendValue(devices, dictionary);
    return true;
}

}  // namespace

extern "C" {

char* quorvel_copy_output_devices_json(void) {
    const AudioObjectPropertyAddress devices_address =
        global_address(kAudioHardwarePropertyDevices);
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &devices_address, 0, nullptr,
                                       &size) != 0 ||
        size == 0) {
        return empty_list();
    }
    // The size is in bytes: 12 bytes of 4-byte ids give a count of 3.
    const size_t count = size / sizeof(AudioObjectID);
    // Devices can vanish between the size query and the read. Slots the read leaves unfilled stay
    // zero, which names no object, so the stream query in `append_device` fails and they are
    // skipped. If devices were added instead, `size` keeps the read within this buffer.
    auto* ids = static_cast<AudioObjectID*>(std::calloc(count, sizeof(AudioObjectID)));
    if (ids == nullptr) return empty_list();
    // Frees the id buffer on each of the returns that follow.
    struct FreeIds {
        AudioObjectID* ids;
        ~FreeIds() { std::free(ids); }
    } free_ids{ids};
    if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &devices_address, 0, nullptr, &size,
                                   ids) != 0) {
        return empty_list();
    }

    // Stays empty when the default device or its UID cannot be read; the list is then still
    // produced, with no entry marked as default.
    std::optional<std::string> default_uid;
    const AudioObjectPropertyAddress default_address =
        global_address(kAudioHardwarePropertyDefaultOutputDevice);
    AudioObjectID default_device = 0;
    UInt32 default_size = sizeof(default_device);
    if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &default_address, 0, nullptr,
                                   &default_size, &default_device) == 0 &&
        default_device != 0) {
        PlatformRef uid = read_string_property(default_device, kAudioDevicePropertyDeviceUID);
        default_uid = platform_string_utf8(uid.get());
    }

    PlatformRef devices(CFArrayCreateMutable(kCFAllocatorDefault, 0, nullptr));
    if (!devices) return empty_list();
    auto* array = const_cast<CFMutableArrayRef>(devices.get());
    for (size_t i = 0; i < count; ++i) {
        // A failed object creation gives up the entire list, so the caller does not receive a
        // partial one that looks complete.
        if (!append_device(array, ids[i], default_uid)) return empty_list();
    }

    PlatformRef json(NSJSONSerializationCreateDataWithJSONObject(devices.get(), 0));
    const uint8_t* bytes = CFDataGetBytePtr(json.get());
    if (!json || bytes == nullptr) return empty_list();
    // The data object is released on return and its bytes carry no terminator, hence a separate
    // copy of known length.
    char* copy = copy_c_string(reinterpret_cast<const char*>(bytes),
                               static_cast<size_t>(CFDataGetLength(json.get())));
    // When memory for the full text is lacking, the three bytes of the empty list may still be
    // available.
    return copy != nullptr ? copy : empty_list();
}

// Pairs with the malloc in `copy_c_string`; null is accepted, as `free` ignores it.
void quorvel_free_c_string(char* text) { std::free(text); }

}  // extern "C"

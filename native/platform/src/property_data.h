#pragma once

// Property values into the caller's buffer, as the property reads of every
// backend hand them out.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform_object.h"
#include "quorvel/platform/coreaudio.h"

namespace quorvel::platform {

// A value of a fixed size.
template <typename T>
OSStatus put_property(UInt32& size, void* data, const T& value) {
    if (size < sizeof(T)) return kAudioHardwareBadPropertySizeError;
    std::memcpy(data, &value, sizeof(T));
    size = sizeof(T);
    return kAudioHardwareNoError;
}

// A retained string reference.
inline OSStatus put_string_property(UInt32& size, void* data, std::string_view text) {
    if (size < sizeof(CFStringRef)) return kAudioHardwareBadPropertySizeError;
    CFStringRef string = make_platform_string(text);
    if (string == nullptr) return kAudioHardwareUnspecifiedError;
    return put_property(size, data, string);
}

// A stream list of `count` streams; the lists hold no stream ids, only their
// sizes mean anything.
inline OSStatus put_stream_list(UInt32& size, void* data, uint32_t count) {
    size_t bytes = std::min<size_t>(count * sizeof(AudioObjectID), size);
    bytes -= bytes % sizeof(AudioObjectID);
    std::memset(data, 0, bytes);
    size = static_cast<UInt32>(bytes);
    return kAudioHardwareNoError;
}

// As many ids as fit.
inline OSStatus put_id_list(UInt32& size, void* data, const AudioObjectID* ids, size_t count) {
    count = std::min<size_t>(count, size / sizeof(AudioObjectID));
    if (count > 0) std::memcpy(data, ids, count * sizeof(AudioObjectID));
    size = static_cast<UInt32>(count * sizeof(AudioObjectID));
    return kAudioHardwareNoError;
}

// The properties whose value is a retained string reference.
inline bool is_string_property(AudioObjectPropertySelector selector) {
    return selector == kAudioDevicePropertyDeviceUID || selector == kAudioObjectPropertyName ||
           selector == kAudioTapPropertyUID;
}

// A property's data size: what `read(size, data)` gives into a buffer large
// enough for any property; strings made on the way are let go at once.
template <typename Read>
OSStatus property_size_by_reading(AudioObjectPropertySelector selector, UInt32& size, Read read) {
    if (is_string_property(selector)) {
        CFStringRef string = nullptr;
        UInt32 string_size = sizeof(string);
        OSStatus status = read(string_size, &string);
        if (status != kAudioHardwareNoError) return status;
        CFRelease(string);
        size = sizeof(CFStringRef);
        return kAudioHardwareNoError;
    }
    std::vector<uint8_t> scratch(16384);
    UInt32 scratch_size = static_cast<UInt32>(scratch.size());
    OSStatus status = read(scratch_size, scratch.data());
    if (status != kAudioHardwareNoError) return status;
    size = scratch_size;
    return kAudioHardwareNoError;
}

}  // namespace quorvel::platform

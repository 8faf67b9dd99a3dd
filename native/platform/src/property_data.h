#pragma once

// Property values into the caller's buffer, as the property reads of every
// backend hand them out.

#include <algorithm>
#include <cstring>
#include <string_view>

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

}  // namespace quorvel::platform

/*
 * Holds the parts of the registry that depend on neither template parameter: taking an aggregate's
 * description apart and answering property queries. TapRegistry calls the reader before it takes
 * its lock and the two property functions while holding it, passing in what its tables store. The
 * property functions keep no state and must not call back into the registry, whose mutex is not
 * recursive.
 */
#include "tap_registry.h"

#include "platform_object.h"
#include "property_data.h"

namespace quorvel::platform {

// A missing name or UID becomes an empty string, but a missing tap UID stays empty as an optional,
// so that add_aggregate() can refuse the description.
AggregateDescription read_aggregate_description(CFDictionaryRef description) {
    AggregateDescription read;
    read.name = platform_string_value(platform_dictionary_value(description, "name"))
                    .value_or(std::string());
    read.uid = platform_string_value(platform_dictionary_value(description, "uid"))
                   .value_or(std::string());
    CFTypeRef taps = platform_dictionary_value(description, "taps");
    // Only the first tap counts. The count is checked so that an empty list is never indexed, and
    // the entry is borrowed from the array, so it is not released here.
    CFTypeRef first = CFArrayGetCount(taps) > 0
                          ? static_cast<CFTypeRef>(CFArrayGetValueAtIndex(taps, 0))
                          : nullptr;
    read.first_tap_uid = platform_string_value(platform_dictionary_value(first, "uid"));
    return read;
}

OSStatus read_tap_property(AudioObjectPropertySelector selector,
                           const AudioStreamBasicDescription& format, const std::string& uid,
                           const std::string& name, UInt32& size, void* data) {
    switch (selector) {
        case kAudioTapPropertyFormat:
            return put_property(size, data, format);
        case kAudioTapPropertyUID:
            return put_string_property(size, data, uid);
        case kAudioObjectPropertyName:
            return put_string_property(size, data, name);
        default:
            return kAudioHardwareUnknownPropertyError;
    }
}

OSStatus read_aggregate_property(const AudioObjectPropertyAddress& address, const std::string& uid,
                                 const std::string& name, UInt32& size, void* data) {
    switch (address.mSelector) {
        case kAudioDevicePropertyDeviceUID:
            return put_string_property(size, data, uid);
        case kAudioObjectPropertyName:
            return put_string_property(size, data, name);
        // Any scope other than output, the global one included, reports the single input stream.
        case kAudioDevicePropertyStreams:
            // An aggregate over a tap has its input and no output.
            return put_stream_list(size, data,
                                   address.mScope == kAudioObjectPropertyScopeOutput ? 0 : 1);
        default:
            return kAudioHardwareUnknownPropertyError;
    }
}

}  // namespace quorvel::platform

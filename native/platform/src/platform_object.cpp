/*
 * Implements the string, array, dictionary, data, JSON and tap-description calls on one struct
 * whose kind tag tells what it holds. A new object starts with one reference, which belongs to
 * whoever made it; containers take a reference to what is put in and drop it when they are freed.
 * Accessors test the tag first and answer null, zero or false for a wrong object, while setters do
 * nothing. A few creation calls also ask the system backend whether they may succeed.
 */
#include "platform_object.h"

#include <cstring>
#include <new>

#include "quorvel/common/json_writer.h"
#include "quorvel/common/unicode_text.h"

namespace {

using quorvel::platform::system_backend;

// Holds a boolean in static storage. The immortal flag makes CFRetain() and CFRelease() pass it
// by; without it, one release too many would call delete on memory that did not come from new.
struct ImmortalBoolean {
    PlatformObject object;
    explicit ImmortalBoolean(bool value) : object(PlatformObject::Kind::Boolean) {
        object.immortal = true;
        object.boolean = value;
    }
};

const ImmortalBoolean TRUE_OBJECT(true);
const ImmortalBoolean FALSE_OBJECT(false);

// Null counts as a mismatch, so callers can test an argument's kind without a null test of their
// own.
bool is_kind(CFTypeRef object, PlatformObject::Kind kind) {
    return object != nullptr && object->kind == kind;
}

// Counting references changes an object that callers see as const. The cast is sound for objects
// made with new; the two booleans are truly const, so callers must test `immortal` before they
// write through the result.
PlatformObject* mutable_object(CFTypeRef object) { return const_cast<PlatformObject*>(object); }

// Counts without decoding: a lead byte is one unit, a continuation byte (10xxxxxx) none, and a
// lead byte from 0xF0 up one more. A one-byte, a two-byte and a four-byte character, 7 bytes in
// all, give 1 + 1 + 2 = 4 units. This holds only for valid UTF-8, which make_platform_string()
// checks.
size_t utf16_length(std::string_view utf8) {
    size_t units = 0;
    for (unsigned char byte : utf8) {
        if ((byte & 0xC0) != 0x80) ++units;
        if (byte >= 0xF0) ++units;  // a surrogate pair
    }
    return units;
}

// A false result can leave half a document in the writer, so the caller has to throw the output
// away.
bool write_json(quorvel::common::JsonWriter& writer, CFTypeRef object, int depth) {
    // The depth limit ends the recursion for a container that was put inside itself. The outermost
    // object has depth 0, so depth 64 is still written and 65 fails the whole document.
    if (object == nullptr || depth > 64) return false;
    switch (object->kind) {
        case PlatformObject::Kind::String:
            writer.string_value(object->bytes);
            return true;
        case PlatformObject::Kind::Boolean:
            writer.bool_value(object->boolean);
            return true;
        case PlatformObject::Kind::Array:
            writer.begin_array();
            for (CFTypeRef element : object->elements) {
                if (!write_json(writer, element, depth + 1)) return false;
            }
            writer.end_array();
            return true;
        case PlatformObject::Kind::Dictionary:
            writer.begin_object();
            for (const auto& [key, value] : object->members) {
                // CFDictionarySetValue() accepts only string keys, so `bytes` is text here.
                // Members come out in the order in which their keys were first set.
                writer.key(key->bytes);
                if (!write_json(writer, value, depth + 1)) return false;
            }
            writer.end_object();
            return true;
        // Data and tap descriptions have no JSON form, and one of them anywhere inside fails the
        // whole document.
        default:
            return false;
    }
}

}  // namespace

struct PlatformClass {
    const char* name;
};

namespace {
// The class is known by its address: objc_getClass() hands out this pointer and
// CATapDescriptionAlloc() compares against it.
const PlatformClass TAP_DESCRIPTION_CLASS{"CATapDescription"};
}

namespace quorvel::platform {

CFStringRef make_platform_string(std::string_view utf8) {
    if (!common::is_valid_utf8(utf8)) return nullptr;
    auto* object = new (std::nothrow) PlatformObject(PlatformObject::Kind::String);
    if (object != nullptr) object->bytes.assign(utf8);
    return object;
}

std::optional<std::string> platform_string_value(CFTypeRef object) {
    if (!is_kind(object, PlatformObject::Kind::String)) return std::nullopt;
    return object->bytes;
}

// The result is borrowed: it stays valid while the dictionary holds it, and a caller that keeps it
// longer must retain it. The search is linear, and the first match is enough because
// CFDictionarySetValue() keeps keys unique.
CFTypeRef platform_dictionary_value(CFTypeRef dictionary, std::string_view key) {
    if (!is_kind(dictionary, PlatformObject::Kind::Dictionary)) return nullptr;
    for (const auto& [k, value] : dictionary->members) {
        if (k->bytes == key) return value;
    }
    return nullptr;
}

}  // namespace quorvel::platform

extern "C" {

const CFBooleanRef kCFBooleanTrue = &TRUE_OBJECT.object;
const CFBooleanRef kCFBooleanFalse = &FALSE_OBJECT.object;

CFTypeRef CFRetain(CFTypeRef object) {
    if (object != nullptr && !object->immortal) {
        // Relaxed order is enough, since the caller already holds a reference and the object
        // cannot be freed during the increment.
        mutable_object(object)->references.fetch_add(1, std::memory_order_relaxed);
    }
    return object;
}

void CFRelease(CFTypeRef object) {
    if (object == nullptr || object->immortal) return;
    PlatformObject* self = mutable_object(object);
    // fetch_sub() returns the count before the decrement, so 1 means that this was the last
    // reference. The acquire-release order makes what other threads wrote before their releases
    // visible to the thread that deletes.
    if (self->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    // Both lists are empty in objects that are not containers, so no kind test is needed. A child
    // that is also held elsewhere just loses one reference.
    for (CFTypeRef element : self->elements) CFRelease(element);
    for (const auto& [key, value] : self->members) {
        CFRelease(key);
        CFRelease(value);
    }
    delete self;
}

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* text, CFStringEncoding encoding) {
    if (text == nullptr || encoding != kCFStringEncodingUTF8) return nullptr;
    return quorvel::platform::make_platform_string(text);
}

CFIndex CFStringGetLength(CFStringRef text) {
    if (!is_kind(text, PlatformObject::Kind::String)) return 0;
    return static_cast<CFIndex>(utf16_length(text->bytes));
}

CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding) {
    if (encoding != kCFStringEncodingUTF8 || length < 0) return -1;
    // One UTF-16 unit needs at most three UTF-8 bytes, and a surrogate pair needs four for its two
    // units. A length of 10 gives 30, without the terminator that CFStringGetCString() also needs
    // room for.
    return length * 3;
}

Boolean CFStringGetCString(CFStringRef text, char* buffer, CFIndex buffer_size,
                           CFStringEncoding encoding) {
    // The size must be tested as positive before the cast, which would turn a negative one into a
    // huge number. `>=` keeps a byte for the terminator: a 5-byte text needs a buffer of 6. On
    // failure the buffer is left untouched.
    if (!is_kind(text, PlatformObject::Kind::String) || buffer == nullptr ||
        encoding != kCFStringEncodingUTF8 || buffer_size <= 0 ||
        text->bytes.size() >= static_cast<size_t>(buffer_size)) {
        return false;
    }
    std::memcpy(buffer, text->bytes.data(), text->bytes.size());
    buffer[text->bytes.size()] = '\0';
    return true;
}

// The capacity and callbacks are ignored: the array grows as needed and retains its elements in
// any case.
CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef, CFIndex, const void*) {
    return new (std::nothrow) PlatformObject(PlatformObject::Kind::Array);
}

void CFArrayAppendValue(CFMutableArrayRef array, const void* value) {
    if (!is_kind(array, PlatformObject::Kind::Array) || value == nullptr) return;
    auto* element = static_cast<CFTypeRef>(value);
    // The array takes a reference of its own, so the caller still has to release the one it holds.
    array->elements.push_back(CFRetain(element));
}

CFIndex CFArrayGetCount(CFArrayRef array) {
    if (!is_kind(array, PlatformObject::Kind::Array)) return 0;
    return static_cast<CFIndex>(array->elements.size());
}

const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index) {
    if (!is_kind(array, PlatformObject::Kind::Array) || index < 0 ||
        static_cast<size_t>(index) >= array->elements.size()) {
        return nullptr;
    }
    // Borrowed, like a dictionary's value: no reference is added for the caller.
    return array->elements[static_cast<size_t>(index)];
}

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef, CFIndex, const void*,
                                                 const void*) {
    // A refusal by the backend looks to the caller just like a failed allocation.
    if (!system_backend()->dictionaries_can_be_made()) return nullptr;
    return new (std::nothrow) PlatformObject(PlatformObject::Kind::Dictionary);
}

void CFDictionarySetValue(CFMutableDictionaryRef dictionary, const void* key, const void* value) {
    auto* key_object = static_cast<CFTypeRef>(key);
    auto* value_object = static_cast<CFTypeRef>(value);
    if (!is_kind(dictionary, PlatformObject::Kind::Dictionary) ||
        !is_kind(key_object, PlatformObject::Kind::String) || value_object == nullptr) {
        return;
    }
    // The new value is retained before the old one is released. If both are the same object and
    // the dictionary holds its last reference, the other order would free it just before it is
    // stored.
    CFRetain(value_object);
    for (auto& [k, v] : dictionary->members) {
        // Keys match by text, not by address. On a match the first key object stays and the new
        // one is not retained.
        if (k->bytes == key_object->bytes) {
            CFRelease(v);
            v = value_object;
            return;
        }
    }
    // The pair takes over the reference to the value added above, so just the key is retained
    // here.
    dictionary->members.emplace_back(CFRetain(key_object), value_object);
}

CFIndex CFDictionaryGetCount(CFDictionaryRef dictionary) {
    if (!is_kind(dictionary, PlatformObject::Kind::Dictionary)) return 0;
    return static_cast<CFIndex>(dictionary->members.size());
}

const void* CFDictionaryGetValue(CFDictionaryRef dictionary, const void* key) {
    auto key_text = quorvel::platform::platform_string_value(static_cast<CFTypeRef>(key));
    if (!key_text) return nullptr;
    return quorvel::platform::platform_dictionary_value(dictionary, *key_text);
}

CFIndex CFDataGetLength(CFDataRef data) {
    if (!is_kind(data, PlatformObject::Kind::Data)) return 0;
    return static_cast<CFIndex>(data->bytes.size());
}

const uint8_t* CFDataGetBytePtr(CFDataRef data) {
    if (!is_kind(data, PlatformObject::Kind::Data)) return nullptr;
    // The pointer leads into the object's own storage and is good only as long as the data object
    // lives.
    return reinterpret_cast<const uint8_t*>(data->bytes.data());
}

CFDataRef NSJSONSerializationCreateDataWithJSONObject(CFTypeRef object, UInt32 options) {
    // The outermost object must be a container; a bare string or boolean is refused, though both
    // may appear inside one.
    if (options != 0 || !(is_kind(object, PlatformObject::Kind::Array) ||
                          is_kind(object, PlatformObject::Kind::Dictionary))) {
        return nullptr;
    }
    auto* data = new (std::nothrow) PlatformObject(PlatformObject::Kind::Data);
    if (data == nullptr) return nullptr;
    quorvel::common::JsonWriter writer(data->bytes);
    if (!write_json(writer, object, 0)) {
        // No one else has seen this object yet, so it is deleted directly, together with the
        // partial text.
        delete data;
        return nullptr;
    }
    return data;
}

Class objc_getClass(const char* name) {
    if (name == nullptr || std::strcmp(name, TAP_DESCRIPTION_CLASS.name) != 0) return nullptr;
    if (!system_backend()->tap_description_class_available()) return nullptr;
    return &TAP_DESCRIPTION_CLASS;
}

CATapDescription* CATapDescriptionAlloc(Class cls) {
    if (cls != &TAP_DESCRIPTION_CLASS) return nullptr;
    // The new description belongs to the caller until it is passed to one of the init calls below,
    // which may use it up.
    return new (std::nothrow) PlatformObject(PlatformObject::Kind::TapDescription);
}

// Follows the init convention: callers go on with the returned pointer. On failure `self` is
// released here and null comes back, so the caller must not release it again. An object of another
// kind is refused without being released.
CATapDescription* CATapDescriptionInitExcludingProcessesAndDeviceUID(CATapDescription* self,
                                                                     CFArrayRef processes,
                                                                     CFStringRef device_uid,
                                                                     CFIndex stream) {
    if (!is_kind(self, PlatformObject::Kind::TapDescription)) return nullptr;
    auto uid = quorvel::platform::platform_string_value(device_uid);
    if (!is_kind(processes, PlatformObject::Kind::Array) || !uid ||
        !system_backend()->tap_description_init_succeeds()) {
        CFRelease(self);
        return nullptr;
    }
    self->tap.monoGlobal = false;
    self->tap.deviceUID = *uid;
    self->tap.stream = stream;
    return self;
}

CATapDescription* CATapDescriptionInitMonoGlobalTapButExcludeProcesses(CATapDescription* self,
                                                                       CFArrayRef processes) {
    if (!is_kind(self, PlatformObject::Kind::TapDescription)) return nullptr;
    if (!is_kind(processes, PlatformObject::Kind::Array) ||
        !system_backend()->tap_description_init_succeeds()) {
        CFRelease(self);
        return nullptr;
    }
    // Device UID and stream keep the values they had; for a mono global tap PulseBackend takes the
    // default sink and does not read the UID.
    self->tap.monoGlobal = true;
    return self;
}

void CATapDescriptionSetPrivate(CATapDescription* self, Boolean value) {
    if (is_kind(self, PlatformObject::Kind::TapDescription)) self->tap.isPrivate = value != 0;
}

void CATapDescriptionSetExclusive(CATapDescription* self, Boolean value) {
    if (is_kind(self, PlatformObject::Kind::TapDescription)) self->tap.exclusive = value != 0;
}

void CATapDescriptionSetName(CATapDescription* self, CFStringRef name) {
    auto text = quorvel::platform::platform_string_value(name);
    // The text is copied, so the name object may be released afterwards. A null or non-string name
    // leaves the old name in place.
    if (is_kind(self, PlatformObject::Kind::TapDescription) && text) self->tap.name = *text;
}

}  // extern "C"

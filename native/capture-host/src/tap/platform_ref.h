/*
 * Keeps Core Foundation references balanced through a move-only owner, and copies string objects
 * into std::string.
 */
#pragma once

#include <optional>
#include <string>

#include "quorvel/platform/coreaudio.h"

namespace quorvel::host {

// Releases one runtime object reference at the end of its scope.
class PlatformRef {
public:
    // Takes over a reference the caller already owns and does not retain it, so a borrowed one
    // would be released once too often.
    explicit PlatformRef(CFTypeRef object = nullptr) : object_(object) {}
    ~PlatformRef() {
        if (object_ != nullptr) CFRelease(object_);
    }
    PlatformRef(const PlatformRef&) = delete;
    PlatformRef& operator=(const PlatformRef&) = delete;
    PlatformRef(PlatformRef&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
    PlatformRef& operator=(PlatformRef&& other) noexcept {
        if (this != &other) {
            if (object_ != nullptr) CFRelease(object_);
            object_ = other.object_;
            other.object_ = nullptr;
        }
        return *this;
    }

    CFTypeRef get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

private:
    CFTypeRef object_;
};

// The UTF-8 text of a string object, or nullopt.
inline std::optional<std::string> platform_string_utf8(CFStringRef text) {
    if (text == nullptr) return std::nullopt;
    // The length counts UTF-16 units, each worth at most three UTF-8 bytes, so "abc" gets 3 * 3 +
    // 1 = 10 bytes with the terminator.
    CFIndex capacity =
        CFStringGetMaximumSizeForEncoding(CFStringGetLength(text), kCFStringEncodingUTF8) + 1;
    // A maximum too large to represent comes back as -1, which the added 1 turns into 0.
    if (capacity <= 0) return std::nullopt;
    std::string buffer(static_cast<size_t>(capacity), '\0');
    if (!CFStringGetCString(text, buffer.data(), capacity, kCFStringEncodingUTF8)) {
        return std::nullopt;
    }
    // Cuts the spare worst-case bytes off at the terminator: "abc" keeps 3 of its 10.
    buffer.resize(buffer.find('\0'));
    return buffer;
}

}  // namespace quorvel::host

#pragma once

// The runtime objects behind the references of coreaudio.h, and what the
// backends read from them.

#include <atomic>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorvel/platform/audio_backend.h"
#include "quorvel/platform/coreaudio.h"

struct PlatformObject {
    enum class Kind { String, Array, Dictionary, Boolean, Data, TapDescription };

    explicit PlatformObject(Kind k) : kind(k) {}

    Kind kind;
    std::atomic<long> references{1};
    // The two booleans are never freed.
    bool immortal = false;
    // String (UTF-8) and Data bytes.
    std::string bytes;
    // Array elements and dictionary members, each retained.
    std::vector<const PlatformObject*> elements;
    std::vector<std::pair<const PlatformObject*, const PlatformObject*>> members;
    bool boolean = false;
    quorvel::platform::TapDescription tap;
};

namespace quorvel::platform {

// A new string object (one reference), or nullptr for invalid UTF-8.
CFStringRef make_platform_string(std::string_view utf8);

// The UTF-8 text of a string object; nullopt for anything else.
std::optional<std::string> platform_string_value(CFTypeRef object);

// The member of a dictionary object under a string key, or nullptr.
CFTypeRef platform_dictionary_value(CFTypeRef dictionary, std::string_view key);

}  // namespace quorvel::platform

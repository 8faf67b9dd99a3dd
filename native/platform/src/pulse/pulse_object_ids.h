#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "quorvel/platform/coreaudio.h"

namespace quorvel::platform {

// Audio-object ids for the server's devices. A sink or source keeps its id
// for the backend's life, also when it goes and comes back under the same
// name (names are what the server keeps stable; its indexes change).
class PulseObjectIds {
public:
    enum class Kind { Sink, Source };

    AudioObjectID id_for(Kind kind, const std::string& name);
    // The device an id stands for, if it stands for one.
    std::optional<std::pair<Kind, std::string>> device_of(AudioObjectID id) const;
    // An id for an object of the backend's own (a tap, an aggregate device).
    AudioObjectID fresh();

private:
    mutable std::mutex mutex_;
    AudioObjectID next_ = 100;
    std::map<std::pair<Kind, std::string>, AudioObjectID> ids_;
    std::map<AudioObjectID, std::pair<Kind, std::string>> devices_;
};

}  // namespace quorvel::platform

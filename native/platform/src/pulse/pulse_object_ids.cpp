/*
 * Hands out ids from one counter under one mutex: device ids are kept in two maps, for lookup by
 * name and by id, while fresh() records nothing, so device_of() finds no device for its ids.
 */
#include "pulse_object_ids.h"

namespace quorvel::platform {

AudioObjectID PulseObjectIds::id_for(Kind kind, const std::string& name) {
    std::lock_guard lock(mutex_);
    auto key = std::make_pair(kind, name);
    auto found = ids_.find(key);
    if (found != ids_.end()) return found->second;
    AudioObjectID id = next_++;
    ids_.emplace(key, id);
    devices_.emplace(id, std::move(key));
    return id;
}

std::optional<std::pair<PulseObjectIds::Kind, std::string>> PulseObjectIds::device_of(
    AudioObjectID id) const {
    std::lock_guard lock(mutex_);
    auto found = devices_.find(id);
    if (found == devices_.end()) return std::nullopt;
    return found->second;
}

AudioObjectID PulseObjectIds::fresh() {
    std::lock_guard lock(mutex_);
    return next_++;
}

}  // namespace quorvel::platform

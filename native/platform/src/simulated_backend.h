#pragma once

#include <memory>

#include "audio_scene.h"
#include "quorvel/platform/audio_backend.h"

namespace quorvel::platform {

// Serves coreaudio.h and audio_input.h from a scene: its devices, taps that
// hear its sources, aggregate devices over the taps whose I/O procedures run
// on threads of their own, input streams, device loss and faults.
std::shared_ptr<AudioBackend> make_simulated_backend(AudioScene scene);

}  // namespace quorvel::platform

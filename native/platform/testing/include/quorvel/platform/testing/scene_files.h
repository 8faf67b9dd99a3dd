#pragma once

// Scene files and WAV sources written by tests, and a scene installed as the
// process-wide audio backend for the length of a test.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "quorvel/common/testing/scratch_directory.h"
#include "quorvel/platform/audio_backend.h"

namespace quorvel::platform::testing_support {

// A scratch folder for scene files and their sources, its path as text.
class SceneDirectory {
public:
    SceneDirectory();

    const std::string& path() const { return path_; }
    // Writes `text` to the file `name` in the directory; returns its path.
    std::string write_file(std::string_view name, std::string_view text) const;
    // WAV files of interleaved samples: 32-bit float, or 16-bit PCM.
    std::string write_f32_wav(std::string_view name, uint32_t sample_rate, uint16_t channels,
                              std::span<const float> samples) const;
    std::string write_pcm16_wav(std::string_view name, uint32_t sample_rate, uint16_t channels,
                                std::span<const int16_t> samples) const;

private:
    common::testing_support::ScratchDirectory scratch_;
    std::string path_;
};

// Loads the scene (failing the test when it does not load) and installs it
// as the process-wide backend; at the end an empty backend takes its place,
// which stops whatever the scene still runs.
class ScopedAudioScene {
public:
    // `scene_json` is written as scene.json into `directory`, beside the
    // sources it names.
    ScopedAudioScene(const SceneDirectory& directory, std::string_view scene_json);
    ~ScopedAudioScene();
    ScopedAudioScene(const ScopedAudioScene&) = delete;
    ScopedAudioScene& operator=(const ScopedAudioScene&) = delete;

    const std::string& scene_path() const { return scene_path_; }

private:
    std::string scene_path_;
};

}  // namespace quorvel::platform::testing_support

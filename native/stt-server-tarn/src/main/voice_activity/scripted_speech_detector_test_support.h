#pragma once

// A speech detector for tests: the probability of each window comes from a
// script indexed by window number; scoring can be made to fail at one window.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "main/voice_activity/speech_probability_source.h"

namespace quorvel::stt::testing_support {

class ScriptedSpeechDetector : public SpeechProbabilitySource {
public:
    using Script = std::function<float(size_t window)>;

    explicit ScriptedSpeechDetector(Script script) : script_(std::move(script)) {}

    common::Result<float> score_window(std::span<const float> window) override {
        if (fail_at && *fail_at == windows.size()) return common::Error("scripted scoring failure");
        windows.emplace_back(window.begin(), window.end());
        return script_(windows.size() - 1);
    }
    void reset() override { ++resets; }

    std::optional<size_t> fail_at;
    std::vector<std::vector<float>> windows;  // every window scored, in order
    size_t resets = 0;

private:
    Script script_;
};

// Speech in windows [first, last], silence elsewhere.
inline ScriptedSpeechDetector::Script speech_in_windows(size_t first, size_t last) {
    return [first, last](size_t w) { return (w >= first && w <= last) ? 0.9f : 0.1f; };
}

inline ScriptedSpeechDetector::Script constant_probability(float p) {
    return [p](size_t) { return p; };
}

}  // namespace quorvel::stt::testing_support

#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "main/speech_probability_source.h"
#include "quorvel/common/result.h"

namespace quorvel::stt {

// Samples scored by one run: 32 ms at 16 kHz.
inline constexpr size_t VAD_WINDOW_SAMPLES = 512;
// Samples of the previous window placed in front of each window.
inline constexpr size_t VAD_CONTEXT_SAMPLES = 64;
// Recurrent state, shape [2, 1, 128].
inline constexpr size_t VAD_STATE_VALUES = 2 * 1 * 128;

// One loaded Silero model with its recurrent state and carried context.
// Used by one thread at a time.
class SileroVad : public SpeechProbabilitySource {
public:
    ~SileroVad() override;
    SileroVad(const SileroVad&) = delete;
    SileroVad& operator=(const SileroVad&) = delete;

    // Same as silero_vad_window(*this, window).
    common::Result<float> score_window(std::span<const float> window) override;
    // Zeroes state and context, as just after loading.
    void reset() override;

    const std::array<float, VAD_STATE_VALUES>& state() const { return state_; }
    const std::array<float, VAD_CONTEXT_SAMPLES>& context() const { return context_; }

private:
    struct Model;  // the runtime session, kept out of this header

    explicit SileroVad(std::unique_ptr<Model> model);

    friend common::Result<std::unique_ptr<SileroVad>> load_silero_vad(const std::string& path);
    friend common::Result<float> silero_vad_window(SileroVad& vad, std::span<const float> window);

    std::unique_ptr<Model> model_;
    std::array<float, VAD_STATE_VALUES> state_{};
    std::array<float, VAD_CONTEXT_SAMPLES> context_{};
    std::vector<float> input_;  // scratch for context + window, reused by every run
};

// Reads the model file at `path` and checks its input and output names.
common::Result<std::unique_ptr<SileroVad>> load_silero_vad(const std::string& path);

// Speech probability of one 512-sample window at 16 kHz. State and context
// advance only when the whole run succeeds.
common::Result<float> silero_vad_window(SileroVad& vad, std::span<const float> window);

}  // namespace quorvel::stt

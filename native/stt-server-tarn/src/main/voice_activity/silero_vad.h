#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "main/voice_activity/speech_probability_source.h"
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

// Loads a fresh detector for a new streaming session from a model path.
// Injected so that sessions can be tested without a model file.
using SessionDetectorLoader =
    std::function<common::Result<std::unique_ptr<SpeechProbabilitySource>>(const std::string&)>;

// The production loader: a Silero model read from `path`.
common::Result<std::unique_ptr<SpeechProbabilitySource>> load_session_detector(
    const std::string& path);

// Loaded Silero detectors (SileroVad in production), keyed by the model path
// text exactly as given.
using SpeechDetectorCache = std::map<std::string, std::unique_ptr<SpeechProbabilitySource>>;

// The cached detector for `vadModelPath`, loaded with load_silero_vad and
// inserted when missing. A load failure is wrapped as
// "failed to load Silero ONNX VAD model at {path}".
common::Result<SpeechProbabilitySource*> speech_detector_for(SpeechDetectorCache& cache,
                                                             const std::string& vad_model_path);

}  // namespace quorvel::stt

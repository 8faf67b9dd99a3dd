/*
 * Runs the Silero voice activity model through ONNX Runtime, one window at a time. Loading reads
 * the file, builds a session and checks the tensor names before a detector exists. Each run then
 * feeds the carried context plus the new window together with the recurrent state, and stores the
 * new state and context only at the end. Windows must therefore arrive in order, with a reset
 * between unrelated pieces of audio. Runtime exceptions are turned into error results here.
 */
#include "main/voice_activity/silero_vad.h"

#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "main/audio/sample_rate.h"
#include "onnx/onnx_environment.h"
#include "quorvel/common/debug_quote.h"
#include "quorvel/common/file_io.h"

namespace quorvel::stt {

namespace {

using common::Error;
using common::Result;

// 64 context samples and 512 new ones make 576 values per run.
constexpr size_t MODEL_INPUT_VALUES = VAD_CONTEXT_SAMPLES + VAD_WINDOW_SAMPLES;

// ["a", "b"]: each name double-quoted with backslash escapes.
std::string quoted_name_list(const std::vector<std::string>& names) {
    std::string text = "[";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += ", ";
        common::append_debug_quoted(text, names[i]);
    }
    return text + "]";
}

bool contains(const std::vector<std::string>& names, const char* name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

Result<void> check_model_names(const std::vector<std::string>& inputs,
                               const std::vector<std::string>& outputs) {
    // Runs bind tensors by these names, so a missing one is refused at load time instead of
    // failing on the first window.
    for (const char* required : {"input", "state", "sr"}) {
        if (!contains(inputs, required)) {
            return Error(std::string("Silero ONNX VAD model is missing required input `") +
                         required + "`; found inputs " + quoted_name_list(inputs));
        }
    }
    // The context is placed inside `input` by silero_vad_window, so nothing would feed a separate
    // input of that name.
    if (contains(inputs, "context")) {
        return Error(
            "Silero ONNX VAD model exposes a separate `context` input, but Quorvel expects the "
            "v6.2 model with context embedded into `input`");
    }
    for (const char* required : {"output", "stateN"}) {
        if (!contains(outputs, required)) {
            return Error(std::string("Silero ONNX VAD model is missing required output `") +
                         required + "`; found outputs " + quoted_name_list(outputs));
        }
    }
    return common::Ok{};
}

// The values of a float output; anything else would be misread as floats.
Result<std::span<const float>> float_values(const Ort::Value& value, const char* name) {
    const Ort::TensorTypeAndShapeInfo info = value.GetTensorTypeAndShapeInfo();
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
        return Error(std::string("Silero ONNX VAD output `") + name +
                     "` is not a 32-bit float tensor");
    }
    const size_t count = info.GetElementCount();
    // An empty tensor returns early, so its data pointer is never asked for.
    if (count == 0) return std::span<const float>();
    return std::span<const float>(value.GetTensorData<float>(), count);
}

}  // namespace

struct SileroVad::Model {
    Ort::Session session;
    Ort::MemoryInfo memory;
};

SileroVad::SileroVad(std::unique_ptr<Model> model) : model_(std::move(model)) {
    // Reserving the full size once lets every run refill the buffer without allocating again.
    input_.reserve(MODEL_INPUT_VALUES);
}

// Defined here because destroying the unique_ptr needs the complete Model type, which the header
// only declares.
SileroVad::~SileroVad() = default;

common::Result<float> SileroVad::score_window(std::span<const float> window) {
    return silero_vad_window(*this, window);
}

// The scratch input needs no clearing, since each run rebuilds it from the context and the window.
void SileroVad::reset() {
    state_.fill(0.0f);
    context_.fill(0.0f);
}

common::Result<std::unique_ptr<SileroVad>> load_silero_vad(const std::string& path) {
    auto bytes = common::read_whole_file(path);
    if (!bytes.ok()) {
        return std::move(bytes).error().context("failed to read Silero ONNX VAD model at " + path);
    }
    std::unique_ptr<SileroVad::Model> model;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    try {
        Ort::SessionOptions options;
        // One thread within and one across operators keeps a run from using a pool of worker
        // threads.
        options.SetIntraOpNumThreads(1);
        options.SetInterOpNumThreads(1);
        options.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
        Ort::Session session(onnx_environment(), bytes->data(), bytes->size(), options);
        // The session keeps its own copy of the graph.
        std::vector<uint8_t>().swap(*bytes);

        Ort::AllocatorWithDefaultOptions allocator;
        for (size_t i = 0; i < session.GetInputCount(); ++i) {
            // The runtime returns an owning pointer that dies at the end of the statement, so the
            // name is copied into a string at once.
            inputs.emplace_back(session.GetInputNameAllocated(i, allocator).get());
        }
        for (size_t i = 0; i < session.GetOutputCount(); ++i) {
            outputs.emplace_back(session.GetOutputNameAllocated(i, allocator).get());
        }
        // Built inside the try block because creating the memory info can throw as well.
        model.reset(new SileroVad::Model{
            std::move(session), Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault)});
    } catch (const Ort::Exception& e) {
        return Error(e.what());
    }
    QUORVEL_TRY(check_model_names(inputs, outputs));
    // The constructor is private, so make_unique could not call it; this function can because it
    // is a friend.
    return std::unique_ptr<SileroVad>(new SileroVad(std::move(model)));
}

common::Result<float> silero_vad_window(SileroVad& vad, std::span<const float> window) {
    // Checked before any member is touched, so a wrong length leaves the detector as it was. The
    // fixed input shape also relies on it.
    if (window.size() != VAD_WINDOW_SAMPLES) {
        return Error("Silero ONNX VAD chunk must contain " + std::to_string(VAD_WINDOW_SAMPLES) +
                     " samples, got " + std::to_string(window.size()));
    }
    // Values 0 to 63 are the tail of the previous window, or zeros after a reset; values 64 to 575
    // are the new window.
    vad.input_.clear();
    vad.input_.insert(vad.input_.end(), vad.context_.begin(), vad.context_.end());
    vad.input_.insert(vad.input_.end(), window.begin(), window.end());

    float probability = 0.0f;
    // Left uninitialised on purpose: it is read only after the copy below has filled all 256
    // values.
    std::array<float, VAD_STATE_VALUES> next_state;
    try {
        const Ort::MemoryInfo& memory = vad.model_->memory;
        const std::array<int64_t, 2> input_shape{1, static_cast<int64_t>(MODEL_INPUT_VALUES)};
        const std::array<int64_t, 3> state_shape{2, 1, 128};
        const std::array<int64_t, 1> sr_shape{1};
        int64_t sample_rate = STT_SAMPLE_RATE;
        // The tensors borrow the detector's buffers; the run only reads them.
        std::array<Ort::Value, 3> feeds{
            Ort::Value::CreateTensor<float>(memory, vad.input_.data(), vad.input_.size(),
                                            input_shape.data(), input_shape.size()),
            Ort::Value::CreateTensor<float>(memory, vad.state_.data(), vad.state_.size(),
                                            state_shape.data(), state_shape.size()),
            Ort::Value::CreateTensor<int64_t>(memory, &sample_rate, 1, sr_shape.data(),
                                              sr_shape.size()),
        };
        const char* feed_names[] = {"input", "state", "sr"};
        const char* fetch_names[] = {"output", "stateN"};
        // Results come back in the order of fetch_names, so index 0 is the score and index 1 the
        // next state.
        std::vector<Ort::Value> fetched = vad.model_->session.Run(
            Ort::RunOptions{nullptr}, feed_names, feeds.data(), feeds.size(), fetch_names, 2);

        QUORVEL_ASSIGN_OR_RETURN(const std::span<const float> output,
                                 float_values(fetched[0], "output"));
        // An empty score tensor is not an error; the probability stays 0 and the state still
        // advances.
        if (!output.empty()) probability = output[0];

        QUORVEL_ASSIGN_OR_RETURN(const std::span<const float> state,
                                 float_values(fetched[1], "stateN"));
        // The copy below writes into a fixed array of 256 values, so the count must match exactly:
        // 255 would leave one unset and 257 would run past the end.
        if (state.size() != VAD_STATE_VALUES) {
            return Error("failed to update Silero ONNX VAD state: " + std::to_string(state.size()) +
                         " values do not fit shape [2, 1, 128]");
        }
        std::copy(state.begin(), state.end(), next_state.begin());
    } catch (const Ort::Exception& e) {
        return Error(e.what());
    }

    // Committed only after the whole run succeeded.
    vad.state_ = next_state;
    // The last 64 of the 576 inputs are samples 448 to 511 of this window, which become the
    // context of the next.
    std::copy(vad.input_.end() - VAD_CONTEXT_SAMPLES, vad.input_.end(), vad.context_.begin());
    return probability;
}

common::Result<std::unique_ptr<SpeechProbabilitySource>> load_session_detector(
    const std::string& path) {
    // The error passes through without an added message, unlike in speech_detector_for.
    auto loaded = load_silero_vad(path);
    if (!loaded.ok()) return std::move(loaded).error();
    return std::unique_ptr<SpeechProbabilitySource>(std::move(loaded).value());
}

// Callers with the same path share one detector, including whatever state its last window left
// behind. Nothing here resets it, so a caller starting new audio must do that.
common::Result<SpeechProbabilitySource*> speech_detector_for(SpeechDetectorCache& cache,
                                                             const std::string& vad_model_path) {
    if (auto found = cache.find(vad_model_path); found != cache.end()) return found->second.get();
    auto loaded = load_silero_vad(vad_model_path);
    if (!loaded.ok()) {
        return std::move(loaded).error().context("failed to load Silero ONNX VAD model at " +
                                                 vad_model_path);
    }
    // Read before the move below empties the result's pointer.
    SpeechProbabilitySource* detector = loaded->get();
    cache.emplace(vad_model_path, std::move(loaded).value());
    return detector;
}

}  // namespace quorvel::stt

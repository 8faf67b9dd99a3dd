// What the recognition pipeline costs on top of the library: one
// transcribe_with_whisper over jfk.wav (speech pieces, per-piece language
// choice and recognition) against one bare whisper_full over the same
// samples with the same model, reported as the counter "ratio".
//
// The model is the seeded random-weight test model, so absolute times are
// those of a tiny network; the ratio shows the pipeline's own structure.
//
// Loading: load_whisper_context (the model check, then the library's load)
// of the f16 model and of the same weights in f32, which are read as f16,
// against the library's own load of the f16 model; "ratio" is against
// that.
#include <benchmark/benchmark.h>
#include <whisper.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "main/audio/wav_reader.h"
#include "main/recognition/transcription_runtime.h"
#include "main/recognition/whisper_context.h"
#include "main/recognition/whisper_recognition.h"
#include "main/recognition/whisper_test_model_test_support.h"
#include "main/recognition/whisper_transcription.h"

namespace {

using namespace quorvel::stt;
using Clock = std::chrono::steady_clock;

struct Fixture {
    std::vector<float> samples;
    TranscriptionConfiguration configuration;
    TranscriptionRuntime runtime;
    whisper_context* context = nullptr;
    std::string error;
};

Fixture& fixture() {
    static Fixture f = [] {
        Fixture made;
        std::ifstream in(testing_support::JFK_WAV, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
        auto audio = read_pcm16_wav(bytes);
        if (!audio.ok() || audio->sampleRate != 16000) {
            made.error = "jfk.wav is missing or not 16 kHz PCM16";
            return made;
        }
        made.samples = std::move(audio->samples);
        made.configuration.modelIdentifier = "test";
        made.configuration.modelPath = testing_support::whisper_test_model_path();
        auto context =
            whisper_context_for(made.runtime.whisperContexts, made.configuration.modelPath);
        if (!context.ok()) {
            made.error = context.error().chain_text();
            return made;
        }
        made.context = *context;
        return made;
    }();
    return f;
}

// The recogniser's own parameters, on the whole buffer at once.
double bare_whisper_full_seconds(Fixture& f) {
    const whisper_full_params params = recognition_whisper_params("en", nullptr);
    const auto start = Clock::now();
    const int code =
        whisper_full(f.context, params, f.samples.data(), static_cast<int>(f.samples.size()));
    benchmark::DoNotOptimize(code);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_BareWhisperFull(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.error.empty()) {
        state.SkipWithError(f.error.c_str());
        return;
    }
    for (auto _ : state) bare_whisper_full_seconds(f);
}
BENCHMARK(BM_BareWhisperFull)->Unit(benchmark::kMillisecond)->Iterations(3);

// Argument 0: language "auto" (detection per piece); 1: fixed "en".
void BM_TranscribeWithWhisper(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.error.empty()) {
        state.SkipWithError(f.error.c_str());
        return;
    }
    TranscriptionConfiguration configuration = f.configuration;
    configuration.language = state.range(0) == 0 ? "auto" : "en";
    const std::string vad = testing_support::SILERO_TEST_MODEL;

    double bare = 0.0;
    double ours = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        bare += bare_whisper_full_seconds(f);
        RollingPromptContext context;
        state.ResumeTiming();

        const auto start = Clock::now();
        auto segments =
            transcribe_with_whisper(f.samples, configuration, false, vad, f.runtime.whisperContexts,
                                    0.0, f.runtime.vadSessions, context);
        ours += std::chrono::duration<double>(Clock::now() - start).count();
        if (!segments.ok()) {
            state.SkipWithError(segments.error().chain_text().c_str());
            return;
        }
        benchmark::DoNotOptimize(segments->size());
    }
    state.counters["ratio"] = ours / bare;
}
BENCHMARK(BM_TranscribeWithWhisper)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

double bare_load_seconds = 0.0;

void BM_BareLoadF16(benchmark::State& state) {
    route_whisper_logs_to_stderr();
    const std::string model = testing_support::whisper_test_model_path();
    double total = 0.0;
    for (auto _ : state) {
        const auto start = Clock::now();
        whisper_context* context =
            whisper_init_from_file_with_params(model.c_str(), whisper_context_default_params());
        total += std::chrono::duration<double>(Clock::now() - start).count();
        if (context == nullptr) return state.SkipWithError("the test whisper model is missing");
        whisper_free(context);
    }
    bare_load_seconds = total / double(state.iterations());
}
BENCHMARK(BM_BareLoadF16)->Unit(benchmark::kMillisecond)->Iterations(20);

// Argument 0: the f16 model; 1: the f32 model.
void BM_LoadWhisperContext(benchmark::State& state) {
    const std::string model = state.range(0) == 0 ? testing_support::whisper_test_model_path()
                                                  : std::string(QUORVEL_TEST_WHISPER_MODEL_DIR) +
                                                        std::string("/whisper-random-64-f32.bin");
    double total = 0.0;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto context = load_whisper_context(model);
        total += std::chrono::duration<double>(Clock::now() - start).count();
        if (!context.ok()) return state.SkipWithError(context.error().chain_text().c_str());
    }
    if (bare_load_seconds > 0.0) {
        state.counters["ratio"] = total / double(state.iterations()) / bare_load_seconds;
    }
}
BENCHMARK(BM_LoadWhisperContext)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();

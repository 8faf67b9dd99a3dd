// Cost of scoring one 512-sample window with the shipped voice-activity model
// on one thread.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "main/voice_activity/silero_vad.h"

namespace {

using quorvel::stt::VAD_WINDOW_SAMPLES;

// Loading happens once, before the loop, so the timing covers scoring alone. A failed load or a
// failed window ends the run as skipped with the error's text, so no time is reported for work
// that did not happen.
void BM_SileroVadWindow(benchmark::State& state) {
    auto vad = quorvel::stt::load_silero_vad(QUORVEL_SOURCE_DIR
                                             "/native/stt-server-tarn/models/silero-vad.onnx");
    if (!vad.ok()) {
        state.SkipWithError(vad.error().chain_text().c_str());
        return;
    }
    // A voiced-sounding window: a 180 Hz tone with harmonics.
    std::vector<float> window(VAD_WINDOW_SAMPLES);
    for (size_t i = 0; i < window.size(); ++i) {
        // Turns the index into seconds at 16 kHz: the last sample, 511, falls at about 0.032 s, so
        // the window holds nearly six cycles of the 180 Hz tone. The three amplitudes add up to
        // 0.45 at most, well inside [-1, 1].
        const double t = static_cast<double>(i) / 16000.0;
        window[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 180 * t) +
                                       0.1 * std::sin(2 * std::numbers::pi * 360 * t) +
                                       0.05 * std::sin(2 * std::numbers::pi * 540 * t));
    }
    for (auto _ : state) {
        auto probability = quorvel::stt::silero_vad_window(**vad, window);
        if (!probability.ok()) {
            state.SkipWithError(probability.error().chain_text().c_str());
            return;
        }
        benchmark::DoNotOptimize(*probability);
    }
    // One iteration scores one window, so the reported items per second are windows per second.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_SileroVadWindow)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

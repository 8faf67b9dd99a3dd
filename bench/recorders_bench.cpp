// Both recorders over a simulated scene at pace 0 (as fast as the callbacks
// return), with no live consumer, until each source has recorded one hour:
// the system tap (48 kHz stereo float through a device tap and aggregate
// device) and the microphone (48 kHz mono float). Reports the process's CPU
// time per recorded hour (simulated devices, I/O procedure, downmix, sink
// and track writes) and checks that each finished track holds exactly the
// samples its counters report.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/audio/microphone_capture.h"
#include "lib/audio/system_audio_capture.h"
#include "quorvel/common/pcm16.h"
#include "quorvel/common/wav_header.h"
#include "quorvel/platform/audio_backend.h"

namespace {

using namespace quorvel;
namespace fs = std::filesystem;

constexpr uint32_t RATE = 48000;
constexpr uint64_t HOUR_SAMPLES = uint64_t{RATE} * 3600;

double process_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// One second of a stereo tone; after it the scene keeps delivering silence.
void write_source(const fs::path& path) {
    std::vector<int16_t> samples(size_t{RATE} * 2);
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<int16_t>(8000.0 * std::sin(static_cast<double>(i / 2) * 0.05));
    }
    auto header = common::make_pcm16_wav_header(RATE, 2, static_cast<uint32_t>(samples.size() * 2));
    std::vector<uint8_t> bytes(header.begin(), header.end());
    common::append_pcm16_le(bytes, samples);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

const char* const SCENE = R"({"pace": 0,
  "outputDevices": [{"uid": "Speakers", "name": "Speakers"}],
  "systemAudio": {"sampleRate": 48000, "channels": 2, "format": "F32", "framesPerCycle": 512,
                  "source": "source.wav"},
  "defaultInput": "Mic",
  "inputDevices": [{"name": "Mic", "format": "F32", "sampleRate": 48000, "channels": 1,
                    "framesPerBuffer": 480, "source": "source.wav"}]})";

bool track_holds(const fs::path& path, uint64_t samples) {
    return fs::file_size(path) == common::WAV_HEADER_BYTES + samples * 2;
}

void BM_RecordOneHourOfBothSources(benchmark::State& state) {
    char dir_template[] = "/tmp/quorvel-recorders-bench-XXXXXX";
    const fs::path dir = ::mkdtemp(dir_template);
    write_source(dir / "source.wav");
    std::ofstream(dir / "scene.json") << SCENE;
    auto backend = platform::load_audio_scene_backend((dir / "scene.json").string());
    if (!backend.ok()) {
        state.SkipWithError(backend.error().chain_text().c_str());
        return;
    }
    platform::install_system_backend(*backend);

    for (auto _ : state) {
        const double cpu_before = process_cpu_seconds();
        auto system = host::start_system_audio_capture((dir / "system-track.wav").string(),
                                                       "Speakers", std::nullopt);
        // The microphone's start logs its device line on standard error.
        auto microphone = host::start_microphone_capture((dir / "microphone-track.wav").string(),
                                                         std::nullopt, std::nullopt);
        if (!system.ok() || !microphone.ok()) {
            state.SkipWithError("a recorder did not start");
            break;
        }
        const auto& system_counters = *system->tapContext->state.counters;
        const auto& microphone_counters = *microphone->counters;
        while (system_counters.sampleCount.load() < HOUR_SAMPLES ||
               microphone_counters.sampleCount.load() < HOUR_SAMPLES) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        auto system_counts = host::stop_system_audio_capture(*system);
        auto microphone_finished = host::stop_microphone_stream_and_finish_track(*microphone);
        const double cpu_seconds = process_cpu_seconds() - cpu_before;
        if (!system_counts.ok() || !microphone_finished.ok()) {
            state.SkipWithError("a recorder did not stop cleanly");
            break;
        }
        const uint64_t microphone_samples = microphone_counters.sampleCount.load();
        const bool complete =
            track_holds(dir / "system-track.wav", system_counts->audioSampleCount) &&
            track_holds(dir / "microphone-track.wav", microphone_samples);
        if (!complete) state.SkipWithError("a track does not hold every counted sample");
        const double hours =
            static_cast<double>(std::min(system_counts->audioSampleCount, microphone_samples)) /
            static_cast<double>(HOUR_SAMPLES);
        state.counters["cpu_seconds_per_recorded_hour"] = cpu_seconds / hours;
        state.counters["recorded_hours"] = hours;
        state.counters["tracks_complete"] = complete ? 1 : 0;
        host::release_microphone_capture(*microphone);
        host::release_system_audio_capture(*system);
    }
    platform::install_system_backend(nullptr);
    fs::remove_all(dir);
}
BENCHMARK(BM_RecordOneHourOfBothSources)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

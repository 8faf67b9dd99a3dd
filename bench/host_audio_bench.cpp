// The capture host's audio path: the capture sink on the audio thread, the
// 48 kHz mix of two one-hour tracks, and the MP3 export of one hour.
//
// The sink's figures are per-call latencies (median, 99.9th percentile and
// worst) of one 512-frame stereo F32 buffer through downmix and delivery,
// with the live queue full (nobody reads it), with a reader draining it, and
// with a reader while a neighbour keeps the disk busy flushing its writes.
// The mix reports its peak memory growth (VmHWM after the mix less VmRSS
// before, with the high-water mark reset first); the export its speed
// against real time.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/audio/capture_sink.h"
#include "lib/audio/recording_export.h"
#include "lib/audio/track_mix.h"
#include "quorvel/common/pcm16.h"
#include "quorvel/common/wav_header.h"

namespace {

using namespace quorvel;
namespace fs = std::filesystem;

constexpr size_t FRAMES = 512;
constexpr uint32_t RATE = 48000;
constexpr size_t HOUR_SAMPLES = size_t{RATE} * 3600;

fs::path scratch_dir() {
    static const fs::path dir = [] {
        fs::path d =
            fs::temp_directory_path() / ("quorvel-audio-bench-" + std::to_string(::getpid()));
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

// A speech-like test signal: a wandering tone under noise.
void write_hour_track(const std::string& path, uint32_t seed) {
    std::ofstream out(path, std::ios::binary);
    const auto header = common::make_pcm16_wav_header(RATE, 1, HOUR_SAMPLES * 2);
    out.write(reinterpret_cast<const char*>(header.data()), header.size());
    std::mt19937 random(seed);
    std::normal_distribution<float> noise(0.0f, 600.0f);
    std::vector<int16_t> block(RATE);
    std::vector<uint8_t> bytes;
    double phase = 0;
    for (size_t second = 0; second < 3600; ++second) {
        for (size_t i = 0; i < block.size(); ++i) {
            phase += 2 * M_PI * (200.0 + 100.0 * std::sin(i * 1e-4 + second)) / RATE;
            block[i] = static_cast<int16_t>(6000 * std::sin(phase) + noise(random));
        }
        bytes.clear();
        common::append_pcm16_le(bytes, block);
        out.write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
}

long status_kib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
    }
    return -1;
}

void report_latencies(benchmark::State& state, const std::string& prefix,
                      std::vector<double>& micros) {
    std::sort(micros.begin(), micros.end());
    auto at = [&](double q) { return micros[static_cast<size_t>(q * (micros.size() - 1))]; };
    state.counters[prefix + "p50_us"] = at(0.5);
    state.counters[prefix + "p99.9_us"] = at(0.999);
    state.counters[prefix + "max_us"] = micros.back();
}

// The calling thread's CPU time: unlike the wall clock it leaves out the
// time the thread was preempted, which on a shared machine dominates the
// tail.
double thread_cpu_micros() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

void BM_DeliverCaptureBlock(benchmark::State& state) {
    const bool draining = state.range(0) != 0;
    const bool fsync_neighbour = state.range(1) != 0;
    auto writer = host::create_track((scratch_dir() / "sink.wav").string(), RATE);
    if (!writer.ok()) {
        state.SkipWithError("cannot create the track");
        return;
    }
    host::CaptureState capture;
    capture.writer = *writer;
    auto [sender, receiver] = host::make_capture_queue();
    capture.liveSender.emplace(std::move(sender));

    std::atomic<bool> stop{false};
    std::thread reader;
    if (draining) {
        reader = std::thread([&, r = std::move(receiver)]() mutable {
            host::PcmBlock block;
            while (!stop.load(std::memory_order_relaxed)) {
                if (r.try_receive(block) != common::ReceiveStatus::Received) {
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            }
        });
    } else {
        host::PcmBlock filler(FRAMES);
        while (capture.liveSender->try_send(filler) == common::TrySendStatus::Sent) {
        }
    }

    // A slow disk: a neighbour that writes and flushes to stable storage
    // in a loop, on the same file system as the track.
    std::thread neighbour;
    if (fsync_neighbour) {
        neighbour = std::thread([&] {
            const std::string path = (scratch_dir() / "neighbour.bin").string();
            std::FILE* file = std::fopen(path.c_str(), "wb");
            if (!file) return;
            const std::vector<char> chunk(1 << 20, 'x');
            while (!stop.load(std::memory_order_relaxed)) {
                std::fwrite(chunk.data(), 1, chunk.size(), file);
                std::fflush(file);
                ::fsync(::fileno(file));
                if (std::ftell(file) > (64 << 20)) std::rewind(file);
            }
            std::fclose(file);
            fs::remove(path);
        });
    }

    std::vector<float> buffer(FRAMES * 2);
    std::mt19937 random(3);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    for (float& v : buffer) v = value(random);
    std::vector<double> micros, cpu_micros;
    micros.reserve(static_cast<size_t>(state.max_iterations));
    cpu_micros.reserve(static_cast<size_t>(state.max_iterations));
    for (auto _ : state) {
        const double cpu_start = thread_cpu_micros();
        const auto start = std::chrono::steady_clock::now();
        host::downmix_f32_to_mono_i16(buffer.data(), buffer.size(), 2, capture);
        const auto end = std::chrono::steady_clock::now();
        cpu_micros.push_back(thread_cpu_micros() - cpu_start);
        micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    stop = true;
    if (reader.joinable()) reader.join();
    if (neighbour.joinable()) neighbour.join();
    report_latencies(state, "", micros);
    report_latencies(state, "cpu_", cpu_micros);
    fs::remove(scratch_dir() / "sink.wav");
}
BENCHMARK(BM_DeliverCaptureBlock)
    ->ArgNames({"draining", "fsync_neighbour"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Iterations(100000)
    ->Unit(benchmark::kMicrosecond);

void BM_MixTwoHourTracks(benchmark::State& state) {
    const std::string system = (scratch_dir() / "system-track.wav").string();
    const std::string microphone = (scratch_dir() / "microphone-track.wav").string();
    const std::string output = (scratch_dir() / "capture-temp.wav").string();
    write_hour_track(system, 1);
    write_hour_track(microphone, 2);
    long growth_kib = 0;
    for (auto _ : state) {
        std::ofstream("/proc/self/clear_refs") << "5";  // resets VmHWM
        const long before = status_kib("VmRSS:");
        const auto status = host::mix_tracks_to_capture_wav(system, microphone, output);
        growth_kib = std::max(growth_kib, status_kib("VmHWM:") - before);
        if (!status.ok()) state.SkipWithError(status.error().chain_text().c_str());
    }
    state.counters["peak_growth_MiB"] = growth_kib / 1024.0;
    fs::remove(system);
    fs::remove(microphone);
}
BENCHMARK(BM_MixTwoHourTracks)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_ExportHourMp3(benchmark::State& state) {
    const std::string wav = (scratch_dir() / "capture-temp.wav").string();
    const std::string mp3 = (scratch_dir() / "recording.mp3").string();
    write_hour_track(wav, 3);
    const std::string search = std::string(QUORVEL_BINARY_DIR) + "/bin";
    ::setenv("PATH", search.c_str(), 1);
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const auto status = host::export_recording_mp3(wav, mp3);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!status.ok()) state.SkipWithError(status.error().chain_text().c_str());
        std::ifstream head(mp3, std::ios::binary);
        char riff[4] = {};
        head.read(riff, 4);
        if (std::string(riff, 4) == "RIFF") state.SkipWithError("afconvert did not run");
    }
    state.counters["x_realtime"] = 3600.0 / seconds;
    state.counters["mp3_MiB"] = fs::file_size(mp3) / 1048576.0;
    fs::remove(wav);
    fs::remove(mp3);
}
BENCHMARK(BM_ExportHourMp3)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(scratch_dir());
    return 0;
}

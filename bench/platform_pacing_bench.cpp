// How closely the simulated audio backend keeps its pace: one I/O procedure
// over a tap (and one input stream) delivering 10 ms cycles of simulated
// time, at pace 1 (real time) and pace 20. Counters:
//   rate_vs_pace      simulated seconds per wall second divided by the pace
//                     (1.0 is exact),
//   worst_late_ms     the latest any cycle arrived after its due time,
//   mean_late_ms      the mean of those delays.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quorvel/platform/audio_backend.h"
#include "quorvel/platform/coreaudio.h"

namespace {

using Clock = std::chrono::steady_clock;
using quorvel::platform::install_system_backend;
using quorvel::platform::load_audio_scene_backend;

constexpr int CYCLES = 40;
// 480 frames at 48 kHz last 10 ms, so the 40 cycles cover 0.4 s of simulated time: 0.4 s of wall
// time at pace 1 and 20 ms at pace 20. The scene below sets the 480 frames but no sample rate, so
// this figure holds only while its devices run at 48 kHz.
constexpr double CYCLE_SECONDS = 480.0 / 48000.0;

// Installs a scene of silence at `pace` for the length of the benchmark.
class PacedScene {
public:
    explicit PacedScene(double pace) {
        char path[] = "/tmp/quorvel-pacing-XXXXXX.json";
        // mkstemps fills in the X's in place, which is why path is a writable array. The 5 is the
        // length of the ".json" suffix it must leave alone.
        int fd = mkstemps(path, 5);
        path_ = path;
        std::string text = "{\"pace\": " + std::to_string(pace) +
                           ", \"systemAudio\": {\"framesPerCycle\": 480}, \"inputDevices\": "
                           "[{\"name\": \"Mic\", \"framesPerBuffer\": 480}], "
                           "\"defaultInput\": \"Mic\"}";
        if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            std::perror("scene file");
        }
        close(fd);
        auto backend = load_audio_scene_backend(path_);
        if (backend.ok()) install_system_backend(std::move(backend).value());
    }
    ~PacedScene() {
        // The backend is installed process-wide, so it is replaced here before the next benchmark
        // sets up a scene at its own pace.
        install_system_backend(quorvel::platform::make_unavailable_backend());
        unlink(path_.c_str());
    }

private:
    std::string path_;
};

// Arrival times of the cycles, until CYCLES have come.
struct Arrivals {
    std::mutex mutex;
    std::condition_variable done;
    std::vector<Clock::time_point> times;

    void arrive() {
        std::lock_guard lock(mutex);
        // Later cycles are dropped. Without this limit, an append could move the vector's storage
        // while report() reads it.
        if (times.size() < CYCLES) times.push_back(Clock::now());
        if (times.size() == CYCLES) done.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex);
        // The predicate is tested before sleeping, so a last cycle that came before this call is
        // not missed.
        done.wait(lock, [&] { return times.size() >= CYCLES; });
    }
};

OSStatus on_cycle(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*,
                  const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*, void* client) {
    // The client pointer is the one given when the procedure was created, so that Arrivals object
    // must outlive the procedure.
    static_cast<Arrivals*>(client)->arrive();
    return 0;
}

void report(benchmark::State& state, double pace, Clock::time_point start,
            const std::vector<Clock::time_point>& times, std::vector<double>& rates,
            std::vector<double>& lateness) {
    // The run is measured up to the last stored cycle, so the time taken to stop the device is not
    // part of it.
    const double wall = std::chrono::duration<double>(times.back() - start).count();
    state.SetIterationTime(wall);
    // Simulated seconds over wall seconds, then over the pace: 0.4 s delivered in 0.025 s at pace
    // 20 gives 16 / 20 = 0.8.
    rates.push_back(CYCLES * CYCLE_SECONDS / wall / pace);
    for (size_t i = 0; i < times.size(); ++i) {
        // The first cycle is due one full period after the start, not at the start: at pace 20
        // that is 0.5 ms, and the fortieth is due at 20 ms. A cycle that comes early gives a
        // negative delay, which lowers the mean.
        const double due = static_cast<double>(i + 1) * CYCLE_SECONDS / pace;
        lateness.push_back(std::chrono::duration<double>(times[i] - start).count() - due);
    }
}

void set_counters(benchmark::State& state, const std::vector<double>& rates,
                  const std::vector<double>& lateness) {
    double sum = 0.0;
    for (double late : lateness) sum += late;
    double mean_rate = 0.0;
    for (double rate : rates) mean_rate += rate;
    // Rates are averaged per iteration while delays are pooled over all cycles: three full
    // iterations give 3 rates and 120 delays. Both vectors must be non-empty, for the divisions
    // and for max_element.
    state.counters["rate_vs_pace"] = mean_rate / static_cast<double>(rates.size());
    state.counters["worst_late_ms"] = 1000.0 * *std::max_element(lateness.begin(), lateness.end());
    state.counters["mean_late_ms"] = 1000.0 * sum / static_cast<double>(lateness.size());
}

void BM_IoProcPacing(benchmark::State& state) {
    const double pace = static_cast<double>(state.range(0));
    PacedScene scene(pace);
    std::vector<double> rates;
    std::vector<double> lateness;
    for (auto _ : state) {
        // The mono global tap and an aggregate device over it.
        CFArrayRef processes = CFArrayCreateMutable(nullptr, 0, nullptr);
        // The exclusion list is empty, so no process is left out of the tap.
        CATapDescription* description = CATapDescriptionInitMonoGlobalTapButExcludeProcesses(
            CATapDescriptionAlloc(objc_getClass("CATapDescription")), processes);
        AudioObjectID tap = 0;
        AudioHardwareCreateProcessTap(description, &tap);
        CFRelease(description);
        CFRelease(processes);
        // The aggregate device refers to the tap by its UID, so that is read back first. The
        // description built from it has the shape {"taps": [{"uid": uid}]}.
        AudioObjectPropertyAddress address{kAudioTapPropertyUID, kAudioObjectPropertyScopeGlobal,
                                           0};
        CFStringRef uid = nullptr;
        UInt32 size = sizeof(uid);
        AudioObjectGetPropertyData(tap, &address, 0, nullptr, &size, &uid);
        CFMutableDictionaryRef sub_tap = CFDictionaryCreateMutable(nullptr, 1, nullptr, nullptr);
        CFStringRef uid_key = CFStringCreateWithCString(nullptr, "uid", kCFStringEncodingUTF8);
        CFDictionarySetValue(sub_tap, uid_key, uid);
        CFMutableArrayRef taps = CFArrayCreateMutable(nullptr, 1, nullptr);
        CFArrayAppendValue(taps, sub_tap);
        CFMutableDictionaryRef aggregate = CFDictionaryCreateMutable(nullptr, 1, nullptr, nullptr);
        CFStringRef taps_key = CFStringCreateWithCString(nullptr, "taps", kCFStringEncodingUTF8);
        CFDictionarySetValue(aggregate, taps_key, taps);
        AudioObjectID device = 0;
        AudioHardwareCreateAggregateDevice(aggregate, &device);
        // The containers were created without callbacks and so do not retain what is put in them.
        // Each object therefore has to stay alive until the aggregate device has been created, and
        // is released here exactly once.
        for (CFTypeRef object : {CFTypeRef(uid), CFTypeRef(sub_tap), CFTypeRef(uid_key),
                                 CFTypeRef(taps), CFTypeRef(aggregate), CFTypeRef(taps_key)}) {
            CFRelease(object);
        }

        Arrivals arrivals;
        AudioDeviceIOProcID proc = nullptr;
        if (AudioDeviceCreateIOProcID(device, on_cycle, &arrivals, &proc) != 0) {
            state.SkipWithError("no I/O procedure");
            break;
        }
        // Taken before the device starts, so any start-up delay counts towards the lateness and
        // the rate.
        const Clock::time_point start = Clock::now();
        AudioDeviceStart(device, proc);
        arrivals.wait();
        // Taken down in reverse order of creation: the procedure belongs to the device, and the
        // device was built over the tap. The procedure goes first, while the Arrivals object it
        // points to still exists.
        AudioDeviceDestroyIOProcID(device, proc);
        AudioHardwareDestroyAggregateDevice(device);
        AudioHardwareDestroyProcessTap(tap);
        report(state, pace, start, arrivals.times, rates, lateness);
    }
    // No rates are stored if the first iteration was skipped, and there is then nothing to
    // average.
    if (!rates.empty()) set_counters(state, rates, lateness);
}

void BM_InputStreamPacing(benchmark::State& state) {
    const double pace = static_cast<double>(state.range(0));
    PacedScene scene(pace);
    std::vector<double> rates;
    std::vector<double> lateness;
    for (auto _ : state) {
        auto device = quorvel::platform::default_audio_input_host().default_input_device();
        if (!device) {
            state.SkipWithError("no input device");
            break;
        }
        Arrivals arrivals;
        // Declared after arrivals, so the stream is destroyed first, while the object its callback
        // captures by reference still exists.
        auto stream = device->build_input_stream(
            *device->default_input_config(),
            [&](const quorvel::platform::InputData&) { arrivals.arrive(); }, nullptr);
        const Clock::time_point start = Clock::now();
        // Both a failed build and a failed start leave before wait(), which has no timeout and
        // would block for good if no cycles came.
        if (!stream.ok() || !stream->play().ok()) {
            state.SkipWithError("no input stream");
            break;
        }
        arrivals.wait();
        report(state, pace, start, arrivals.times, rates, lateness);
    }
    if (!rates.empty()) set_counters(state, rates, lateness);
}

// Manual time makes the reported figure the wall time set in report(), without the building and
// removal of the tap and device. Ideally it is 400 ms at pace 1 and 20 ms at pace 20.
BENCHMARK(BM_IoProcPacing)
    ->Arg(1)
    ->Arg(20)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InputStreamPacing)
    ->Arg(1)
    ->Arg(20)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// Host CPU per second of live audio and source: the transcriber thread's
// own CPU time (queue receive, chunking, request encoding, the exchange's
// pipe traffic and frame decoding, ledger lines) over a run of 30 seconds of
// 48 kHz audio in 512-sample blocks. The server is a stand-in shell script
// in a process of its own, so its work is not counted.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/live/chunk_ledger.h"
#include "lib/live/live_transcriber.h"
#include "lib/live/live_transcript_store.h"
#include "lib/stt/stt_server_process.h"

namespace {

using namespace quorvel;
namespace fs = std::filesystem;

constexpr double SAMPLE_RATE = 48000.0;
constexpr size_t AUDIO_SECONDS = 30;
constexpr size_t BLOCK_SAMPLES = 512;

// Time spent asleep or blocked is not counted, nor is the work of other threads, so two readings
// can be subtracted only if the same thread took both.
double thread_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Answers every frame with success and no segments; exits after shutdown.
std::string stand_in_script(const fs::path& scratch) {
    // A frame is a four-byte big-endian length and then the JSON body: the bytes 0 0 1 44 announce
    // 300 bytes. End of input yields no length bytes and ends the script. The id and the shutdown
    // command are looked for only in the first 300 bytes of the body, so they must come ahead of
    // any long field. The reply's length goes out as octal escapes because a shell variable cannot
    // hold a zero byte: for the id req-42 the reply has 42 bytes and the prefix is
    // \000\000\000\052.
    return "#!/bin/sh\n"
           "while :; do\n"
           "  set -- $(dd bs=4 count=1 iflag=fullblock 2>/dev/null | od -An -tu1)\n"
           "  [ $# -eq 4 ] || exit 0\n"
           "  size=$(( ($1 << 24) + ($2 << 16) + ($3 << 8) + $4 ))\n"
           "  dd bs=$size count=1 iflag=fullblock of='" +
           scratch.string() +
           "' 2>/dev/null\n"
           "  head=$(head -c 300 '" +
           scratch.string() +
           "')\n"
           "  id=${head#*\\\"id\\\":\\\"}; id=${id%%\\\"*}\n"
           "  reply=\"{\\\"version\\\":4,\\\"id\\\":\\\"$id\\\",\\\"success\\\":true}\"\n"
           "  n=${#reply}\n"
           "  printf \"$(printf '\\\\%03o\\\\%03o\\\\%03o\\\\%03o' $((n >> 24 & 255)) "
           "$((n >> 16 & 255)) $((n >> 8 & 255)) $((n & 255)))%s\" \"$reply\"\n"
           "  case $head in *'\"command\":\"shutdown\"'*) exit 0 ;; esac\n"
           "done\n";
}

std::vector<int16_t> speech_like_audio(size_t samples) {
    std::mt19937 generator(7);
    std::normal_distribution<float> level(0.0f, 3000.0f);
    std::vector<int16_t> out(samples);
    for (int16_t& sample : out) {
        // Clamped before the cast, because converting a float outside the range of int16_t is
        // undefined.
        sample = static_cast<int16_t>(std::clamp(level(generator), -32768.0f, 32767.0f));
    }
    return out;
}

void BM_LiveTranscriberHostCpuPerAudioSecond(benchmark::State& state) {
    // With the signal ignored, a write to a server that has already exited returns an error
    // instead of killing the benchmark.
    signal(SIGPIPE, SIG_IGN);
    std::string pattern = (fs::temp_directory_path() / "live-bench-XXXXXX").string();
    const fs::path dir = mkdtemp(pattern.data());
    const fs::path script = dir / "stand-in";
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before anything runs it.
    std::ofstream(script) << stand_in_script(dir / "request");
    fs::permissions(script, fs::perms::owner_all);
    setenv(host::STT_SERVER_PATH_VARIABLE, script.c_str(), 1);
    const std::vector<int16_t> audio =
        speech_like_audio(AUDIO_SECONDS * static_cast<size_t>(SAMPLE_RATE));

    for (auto _ : state) {
        // Each run starts without the ledger file of the run before.
        fs::remove(dir / "stt-chunks.jsonl");
        auto ledger = host::open_chunk_ledger((dir / "stt-chunks.jsonl").string(), 0.0);
        auto [sender, receiver] = host::make_capture_queue();
        // The feeder owns the sender, so the sending end goes away when this thread finishes.
        std::thread feeder([sender = std::move(sender), &audio]() mutable {
            for (size_t from = 0; from < audio.size(); from += BLOCK_SAMPLES) {
                host::PcmBlock block(audio.begin() + static_cast<ptrdiff_t>(from),
                                     audio.begin() + static_cast<ptrdiff_t>(from + BLOCK_SAMPLES));
                // A full queue is retried after a short sleep, so no block is dropped for lack of
                // room. This waiting happens on the feeder's thread and stays out of the measured
                // CPU time.
                while (sender.try_send(block) == common::TrySendStatus::Full) {
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            }
        });
        host::LiveTranscriberTask task{
            std::move(receiver), {}, "microphone", *ledger, host::new_live_transcript_store(0.0),
            SAMPLE_RATE,         {}};
        // The transcriber is called directly on this thread, between the two readings of its
        // clock.
        const double cpu_before = thread_cpu_seconds();
        host::LiveTranscriptResult result = host::run_live_transcriber(std::move(task));
        const double cpu_seconds = thread_cpu_seconds() - cpu_before;
        // Joined before the result is checked, since leaving the loop with a joinable thread would
        // terminate the program.
        feeder.join();
        if (!result.ok()) {
            state.SkipWithError(result.error().chain_text().c_str());
            break;
        }
        // Scaled to one second of audio: 0.3 s of CPU for the 30 s run is reported as 10 ms.
        state.SetIterationTime(cpu_seconds / AUDIO_SECONDS);
    }
    state.counters["audio_seconds_per_run"] = AUDIO_SECONDS;
    fs::remove_all(dir);
}
// Each reported time is host CPU per second of audio.
BENCHMARK(BM_LiveTranscriberHostCpuPerAudioSecond)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();

// What the server itself costs around recognition:
//  - BM_PushSecondWithoutRecognition: one pushed second of 48 kHz audio
//    through frame decode, resampling, voice activity, chunking and the
//    worker relay's request encoding; the counter "realtime_fraction" is the
//    share of a second of wall time it takes, "ratio_to_silero_windows" its
//    time over that of BM_SileroWindowsOfASecond, which scores the same
//    second's voice-activity windows alone with the same model.
//  - BM_PcmSamplesRoundTrip / BM_PcmSamplesRoundTripNlohmann: decoding a
//    240,000-sample push request and re-encoding its samples for the
//    worker, against a general-purpose JSON library doing the same.
//  - BM_PcmSamplesDecodeNlohmann / BM_PcmSamplesDecode: decoding the same
//    request alone; "ratio_to_nlohmann" is our time over the library's.
//  - BM_TranscribeFileThroughServer / BM_BareWhisperFullOnJfk: transcribe_file
//    of jfk.wav through the whole server program against one whisper_full on
//    the same samples and model; "ratio" is server time over bare time.
#include <benchmark/benchmark.h>
#include <whisper.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "main/audio/wav_reader.h"
#include "main/backends/worker_requests.h"
#include "main/protocol/request_envelope.h"
#include "main/recognition/whisper_recognition.h"
#include "main/sessions/backend_state.h"
#include "main/sessions/session_push.h"
#include "main/sessions/streaming_work.h"
#include "main/voice_activity/silero_vad.h"
#include "quorvel/common/byte_stream.h"
#include "quorvel/common/child_process.h"
#include "quorvel/common/frame_codec.h"
#include "quorvel/common/json_writer.h"

namespace {

using namespace quorvel;
using namespace quorvel::stt;
using Clock = std::chrono::steady_clock;

const std::string JFK_WAV =
    std::string(QUORVEL_DEPS_DIR) + "/whisper.cpp/bindings/go/samples/jfk.wav";

std::vector<float> jfk_samples() {
    std::ifstream in(JFK_WAV, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    auto audio = read_pcm16_wav(bytes);
    return audio.ok() ? std::move(audio->samples) : std::vector<float>{};
}

// 48 kHz speech, made by repeating each 16 kHz sample three times.
std::vector<float> jfk_at_48k() {
    std::vector<float> out;
    for (float s : jfk_samples()) out.insert(out.end(), 3, s);
    return out;
}

std::string push_payload(std::span<const float> samples, double rate) {
    std::string json =
        "{\"version\":4,\"id\":\"push\",\"command\":\"push_audio_chunk\",\"sessionID\":\"s\","
        "\"sampleRate\":";
    common::JsonWriter(json).f64_value(rate);
    json += ",\"pcmSamples\":";
    common::JsonWriter(json).f32_array_as_f64(samples);
    return json + "}";
}

// Encodes every job as the worker relay would, and never answers.
class EncodeOnlyWork : public StreamingWork {
public:
    common::Status start_streaming_job(StreamingJob job) override {
        auto request = build_worker_transcribe_chunk_request(++number_, job.samples, 16000.0,
                                                             job.startSeconds, job.configuration);
        benchmark::DoNotOptimize(request.payload.data());
        return {};
    }
    std::vector<StreamingOutcome> take_finished_streaming_results() override { return {}; }
    common::Result<StreamingOutcome> wait_for_streaming_result() override {
        return common::Error("no results");
    }

private:
    uint64_t number_ = 0;
};

const std::string SILERO_MODEL =
    std::string(QUORVEL_SOURCE_DIR) + "/native/stt-server-tarn/models/silero-vad.onnx";

double silero_seconds_per_second = 0.0;

// Each iteration scores the windows that end in the next second of the
// recording, so that on average a second's 31.25 windows are scored; the
// detector restarts at each pass, as a new session's does.
void BM_SileroWindowsOfASecond(benchmark::State& state) {
    const std::vector<float> speech = jfk_samples();
    if (speech.size() < 16000) return state.SkipWithError("jfk.wav is missing");
    auto detector = load_session_detector(SILERO_MODEL);
    if (!detector.ok()) return state.SkipWithError(detector.error().chain_text().c_str());
    const size_t seconds = speech.size() / 16000;
    size_t next = 0;
    const auto start = Clock::now();
    for (auto _ : state) {
        const size_t second = next++ % seconds;
        if (second == 0) (*detector)->reset();
        const size_t end = (second + 1) * 16000;
        for (size_t window = (second * 16000 + VAD_WINDOW_SAMPLES - 1) / VAD_WINDOW_SAMPLES;
             (window + 1) * VAD_WINDOW_SAMPLES <= end; ++window) {
            auto probability = (*detector)->score_window(
                std::span(speech).subspan(window * VAD_WINDOW_SAMPLES, VAD_WINDOW_SAMPLES));
            benchmark::DoNotOptimize(probability.ok());
        }
    }
    silero_seconds_per_second =
        std::chrono::duration<double>(Clock::now() - start).count() / double(state.iterations());
}
BENCHMARK(BM_SileroWindowsOfASecond)->Unit(benchmark::kMillisecond);

void BM_PushSecondWithoutRecognition(benchmark::State& state) {
    const std::vector<float> speech = jfk_at_48k();
    if (speech.empty()) return state.SkipWithError("jfk.wav is missing");
    std::vector<std::string> payloads;
    for (size_t from = 0; from + 48000 <= speech.size(); from += 48000) {
        payloads.push_back(push_payload(std::span(speech).subspan(from, 48000), 48000.0));
    }
    // One detector for the whole run, reset for each new session: loading
    // the model is a cost of starting a session, not of pushing audio.
    auto loaded = load_session_detector(SILERO_MODEL);
    if (!loaded.ok()) return state.SkipWithError(loaded.error().chain_text().c_str());
    std::unique_ptr<SpeechProbabilitySource> detector = std::move(loaded).value();
    BackendState backend = new_backend_state(SILERO_MODEL, nullptr);
    TranscriptionConfiguration configuration;
    configuration.modelIdentifier = "bench";
    EncodeOnlyWork work;
    size_t next = 0;
    const auto start = Clock::now();
    for (auto _ : state) {
        if (next % payloads.size() == 0) {
            // A new session per pass over the recording keeps the buffer bounded.
            if (backend.activeSession) {
                if (!backend.activeSession->vad) return state.SkipWithError("the detector failed");
                detector = std::move(backend.activeSession->vad->silero);
            }
            detector->reset();
            SessionVad vad;
            vad.silero = std::move(detector);
            backend.activeSession = new_streaming_session("s", configuration, std::move(vad));
        }
        auto request = read_request_envelope(payloads[next++ % payloads.size()]);
        auto pushed = push_session_audio(backend, work, *request->pcmSamples, *request->sampleRate);
        benchmark::DoNotOptimize(pushed.ok());
        backend.activeSession->runningChunkCount = 0;  // nothing will answer
    }
    const double seconds_per_push =
        std::chrono::duration<double>(Clock::now() - start).count() / double(state.iterations());
    if (silero_seconds_per_second > 0.0) {
        state.counters["ratio_to_silero_windows"] = seconds_per_push / silero_seconds_per_second;
    }
    state.counters["realtime_fraction"] = benchmark::Counter(
        double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PushSecondWithoutRecognition)->Unit(benchmark::kMillisecond);

std::string samples_payload() {
    std::vector<float> samples(240000);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = float(std::sin(double(i) * 0.001) * 0.5);
    return push_payload(samples, 48000.0);
}

void BM_PcmSamplesRoundTrip(benchmark::State& state) {
    const std::string payload = samples_payload();
    TranscriptionConfiguration configuration;
    for (auto _ : state) {
        auto request = read_request_envelope(payload);
        auto encoded = build_worker_transcribe_chunk_request(1, *request->pcmSamples, 16000.0, 0.0,
                                                             configuration);
        benchmark::DoNotOptimize(encoded.payload.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(payload.size()));
}
BENCHMARK(BM_PcmSamplesRoundTrip)->Unit(benchmark::kMillisecond);

void BM_PcmSamplesRoundTripNlohmann(benchmark::State& state) {
    const std::string payload = samples_payload();
    for (auto _ : state) {
        nlohmann::json request = nlohmann::json::parse(payload);
        std::vector<float> samples = request["pcmSamples"].get<std::vector<float>>();
        nlohmann::json out;
        out["pcmSamples"] = std::vector<double>(samples.begin(), samples.end());
        std::string encoded = out.dump();
        benchmark::DoNotOptimize(encoded.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(payload.size()));
}
BENCHMARK(BM_PcmSamplesRoundTripNlohmann)->Unit(benchmark::kMillisecond);

double nlohmann_decode_seconds = 0.0;

void BM_PcmSamplesDecodeNlohmann(benchmark::State& state) {
    const std::string payload = samples_payload();
    const auto start = Clock::now();
    for (auto _ : state) {
        nlohmann::json request = nlohmann::json::parse(payload);
        std::vector<float> samples = request["pcmSamples"].get<std::vector<float>>();
        benchmark::DoNotOptimize(samples.data());
    }
    nlohmann_decode_seconds =
        std::chrono::duration<double>(Clock::now() - start).count() / double(state.iterations());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(payload.size()));
}
BENCHMARK(BM_PcmSamplesDecodeNlohmann)->Unit(benchmark::kMillisecond);

void BM_PcmSamplesDecode(benchmark::State& state) {
    const std::string payload = samples_payload();
    const auto start = Clock::now();
    for (auto _ : state) {
        auto request = read_request_envelope(payload);
        benchmark::DoNotOptimize(request.ok());
    }
    const double seconds =
        std::chrono::duration<double>(Clock::now() - start).count() / double(state.iterations());
    if (nlohmann_decode_seconds > 0.0) {
        state.counters["ratio_to_nlohmann"] = seconds / nlohmann_decode_seconds;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(payload.size()));
}
BENCHMARK(BM_PcmSamplesDecode)->Unit(benchmark::kMillisecond);

double bare_whisper_seconds = 0.0;

void BM_BareWhisperFullOnJfk(benchmark::State& state) {
    const std::vector<float> samples = jfk_samples();
    whisper_context* context = whisper_init_from_file_with_params(QUORVEL_TEST_WHISPER_MODEL,
                                                                  whisper_context_default_params());
    if (!context) return state.SkipWithError("the test whisper model is missing");
    for (auto _ : state) {
        const whisper_full_params params = recognition_whisper_params("en", nullptr);
        const auto start = Clock::now();
        benchmark::DoNotOptimize(
            whisper_full(context, params, samples.data(), int(samples.size())));
        bare_whisper_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    }
    whisper_free(context);
}
BENCHMARK(BM_BareWhisperFullOnJfk)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_TranscribeFileThroughServer(benchmark::State& state) {
    common::SpawnOptions options{QUORVEL_STT_SERVER_PATH, {}, true, true, false, std::nullopt};
    auto child = common::ChildProcess::spawn(options);
    if (!child.ok()) return state.SkipWithError("cannot start the server");
    common::FdWriter input(child->take_stdin());
    common::FdReader output(child->take_stdout());
    std::string request =
        "{\"version\":4,\"id\":\"f\",\"command\":\"transcribe_file\",\"filePath\":\"" + JFK_WAV +
        "\",\"configuration\":{\"modelIdentifier\":\"bench\",\"modelPath\":"
        "\"" QUORVEL_TEST_WHISPER_MODEL "\",\"language\":\"en\"}}";
    // One request to load the model in the worker, as a user's first
    // request does; the timed one then runs warm.
    auto transcribe = [&]() -> double {
        const auto start = Clock::now();
        if (!common::write_frame(input, request).ok()) return -1.0;
        for (;;) {
            common::FrameRead frame = common::read_frame(output);
            if (frame.kind != common::FrameRead::Kind::Frame) return -1.0;
            if (frame.payload.find("\"event\"") == std::string::npos) break;
        }
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    const double cold = transcribe();
    double warm = 0.0;
    for (auto _ : state) warm = transcribe();
    if (cold < 0.0 || warm < 0.0) return state.SkipWithError("the server ended early");
    if (bare_whisper_seconds > 0.0) {
        state.counters["ratio"] = warm / bare_whisper_seconds;
        state.counters["ratio_first_request"] = cold / bare_whisper_seconds;
    }
}
BENCHMARK(BM_TranscribeFileThroughServer)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();

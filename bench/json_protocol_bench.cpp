// Decoding and encoding the two largest protocol payloads: a 5 s
// push_audio_chunk request (240,000 samples) and a response with 200
// segments.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "main/protocol/request_envelope.h"
#include "main/protocol/response_envelope.h"
#include "quorvel/common/json_value.h"
#include "quorvel/common/json_writer.h"

namespace {

using namespace quorvel;

constexpr size_t PUSH_SAMPLES = 240'000;
constexpr size_t RESPONSE_SEGMENTS = 200;

// The fixed seed gives the same samples on each call, so the decode and encode benchmarks work on
// the same request.
std::vector<float> noise_samples() {
    std::mt19937 generator(7);
    std::uniform_real_distribution<float> amplitude(-1.0f, 1.0f);
    std::vector<float> samples(PUSH_SAMPLES);
    for (float& sample : samples) sample = amplitude(generator);
    return samples;
}

stt::TranscriptionConfiguration configuration() {
    stt::TranscriptionConfiguration config;
    config.modelIdentifier = "base.en";
    config.modelPath = "/models/ggml-base.en.bin";
    return config;
}

// Keys in ascending byte order, samples as widened 64-bit decimals: the
// longest form a request takes.
void write_push_request(std::string& out, const std::vector<float>& samples) {
    // The calls below set the key order by hand, so a new key has to go in its sorted place:
    // "command" precedes "configuration" because m sorts before n.
    common::JsonWriter writer(out);
    writer.begin_object();
    writer.key("chunkStartTimeSeconds").f64_value(12.5);
    writer.key("command").string_value("push_audio_chunk");
    writer.key("configuration");
    common::write_json_value(writer,
                             stt::transcription_configuration_to_json_value(configuration()));
    writer.key("id").string_value("req-42");
    // Widening lengthens the digits: the float nearest 0.1 needs 0.10000000149011612 to read back
    // exactly as a double. The samples make up nearly all of the payload.
    writer.key("pcmSamples").f32_array_as_f64(samples);
    writer.key("sampleRate").f64_value(48000.0);
    writer.key("sessionID").string_value("session-1");
    writer.key("version").int_value(4);
    writer.end_object();
}

stt::ResponseEnvelope segments_response() {
    std::vector<stt::TranscriptionSegment> segments;
    for (size_t i = 0; i < RESPONSE_SEGMENTS; ++i) {
        stt::TranscriptionSegment segment;
        // The prefix has 24 characters and the number stays at 12 digits, up to 100000000199 for
        // the last segment, so each id is unique and has the 36-character length of a UUID.
        segment.id = "3f2b8c1e-4d5a-4b6c-8d7e-" + std::to_string(100000000000 + i);
        segment.sessionID = "session-1";
        segment.chunkID = "chunk-" + std::to_string(i);
        segment.eventType = "final_segment";
        segment.retryState = "completed";
        // Segments last 1.2 s and start 1.37 s apart, which leaves 0.17 s between them: the one
        // with i = 2 runs from 2.74 to 3.94.
        segment.startTimeSeconds = 1.37 * static_cast<double>(i);
        segment.endTimeSeconds = segment.startTimeSeconds + 1.2;
        // The inner quotes have to be escaped in JSON, so both writing and reading must handle
        // escapes.
        segment.text = "and then we agreed that the \"quarterly\" numbers should go out on Friday";
        segments.push_back(std::move(segment));
    }
    return stt::new_segments_response("req-7", {"base.en", "session-1"}, std::move(segments));
}

void BM_DecodePushAudioChunk(benchmark::State& state) {
    std::string payload;
    // Built once before the loop, so only the decoding is timed.
    write_push_request(payload, noise_samples());
    for (auto _ : state) {
        auto request = stt::read_request_envelope(payload);
        // A decode that fails early would report a flattering time, so a failure ends the whole
        // program.
        if (!request.ok()) std::abort();
        benchmark::DoNotOptimize(request->pcmSamples->data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
    state.counters["payload_bytes"] = static_cast<double>(payload.size());
}
BENCHMARK(BM_DecodePushAudioChunk)->Unit(benchmark::kMillisecond);

void BM_EncodePushAudioChunk(benchmark::State& state) {
    const std::vector<float> samples = noise_samples();
    std::string buffer;
    for (auto _ : state) {
        buffer.clear();  // keeps its capacity, as a frame writer's buffer would
        write_push_request(buffer, samples);
        benchmark::DoNotOptimize(buffer.data());
    }
    // Each pass empties the buffer and writes the same request, so the size left by the last pass
    // holds for them all.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buffer.size()));
}
BENCHMARK(BM_EncodePushAudioChunk)->Unit(benchmark::kMillisecond);

void BM_DecodeSegmentsResponse(benchmark::State& state) {
    std::string payload;
    stt::write_response_envelope(segments_response(), payload);
    for (auto _ : state) {
        auto envelope = stt::read_response_envelope(payload);
        if (!envelope.ok()) std::abort();
        benchmark::DoNotOptimize(envelope->segments->data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_DecodeSegmentsResponse)->Unit(benchmark::kMicrosecond);

void BM_EncodeSegmentsResponse(benchmark::State& state) {
    // Built outside the loop to keep the making of the 200 segments out of the measured time.
    const stt::ResponseEnvelope envelope = segments_response();
    std::string buffer;
    for (auto _ : state) {
        buffer.clear();
        stt::write_response_envelope(envelope, buffer);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buffer.size()));
}
BENCHMARK(BM_EncodeSegmentsResponse)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

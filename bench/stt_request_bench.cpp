// The host's live path per source and second: one second of 48 kHz audio
// encoded as a push_audio_chunk request, and a reply with 20 segments
// decoded, each against nlohmann::json doing the same work.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "lib/stt/local_stt_records.h"
#include "quorvel/common/json_writer.h"

namespace {

using namespace quorvel;

constexpr size_t SAMPLES_PER_SECOND = 48'000;
// Used both to build the reply and to check what each decoder returns, so the two cannot drift
// apart.
constexpr size_t REPLY_SEGMENTS = 20;

// Speech-like levels: mostly quiet, now and then loud.
std::vector<int16_t> one_second_of_audio() {
    // The fixed seed gives both encoders the same samples, so their times are for equal work.
    std::mt19937 generator(11);
    std::normal_distribution<float> level(0.0f, 3000.0f);
    std::vector<int16_t> samples(SAMPLES_PER_SECOND);
    for (int16_t& sample : samples) {
        // The distribution has no bounds, and converting a float outside the int16_t range is
        // undefined, so the clamp has to come before the cast. With a deviation of 3000 it takes a
        // value almost eleven deviations out to reach it.
        sample = static_cast<int16_t>(std::clamp(level(generator), -32768.0f, 32767.0f));
    }
    return samples;
}

// Takes the samples by value and moves them on, so a caller passing a temporary pays for no second
// copy of the 48,000 floats.
host::LocalSTTRequest push_request(std::vector<float> samples) {
    host::LocalSTTRequest request;
    request.id = "native-host-microphone-live-chunk-42-1765900000";
    request.command = "push_audio_chunk";
    request.sessionID = "native-host-microphone-live-1765899958";
    request.pcmSamples = std::move(samples);
    request.sampleRate = 48000.0;
    return request;
}

// Builds the reply once for each decoding benchmark, outside its timed loop. Both decoders read
// the same bytes, so a field added here changes the work of both.
std::string reply_payload() {
    std::string out;
    common::JsonWriter writer(out);
    writer.begin_object();
    writer.key("version").int_value(4);
    writer.key("id").string_value("native-host-microphone-live-chunk-42-1765900000");
    writer.key("success").bool_value(true);
    writer.key("segments").begin_array();
    for (size_t i = 0; i < REPLY_SEGMENTS; ++i) {
        writer.begin_object();
        // Adding the index to a twelve-digit base keeps the last group at twelve digits: segment 0
        // ends in 100000000000 and segment 19 in 100000000019. All ids thus differ but have equal
        // length.
        writer.key("id").string_value("3f2b8c1e-4d5a-4b6c-8d7e-" +
                                      std::to_string(100000000000 + i));
        writer.key("sessionID").string_value("native-host-microphone-live-1765899958");
        writer.key("chunkID").string_value("native-host-microphone-live-1765899958:chunk:" +
                                           std::to_string(i));
        writer.key("eventType").string_value("final_segment");
        writer.key("retryState").string_value("completed");
        // Segments start 1.37 s apart and last 1.2 s, so they never overlap: segment 2 runs from
        // 2.74 to 3.94. The fractions make the decoders parse real decimals, not just whole
        // numbers.
        writer.key("startTimeSeconds").f64_value(1.37 * static_cast<double>(i));
        writer.key("endTimeSeconds").f64_value(1.37 * static_cast<double>(i) + 1.2);
        // The quotation marks are escaped in the JSON, so decoding this text includes undoing
        // escapes and is not a plain copy.
        writer.key("text").string_value(
            "and then we agreed that the \"quarterly\" numbers should go out on Friday");
        writer.key("isPreview").bool_value(false);
        writer.end_object();
    }
    writer.end_array();
    writer.key("runtimeState").begin_object();
    writer.key("preparedModelIdentifier").string_value("base.en");
    writer.key("activeSessionID").string_value("native-host-microphone-live-1765899958");
    writer.end_object();
    writer.end_object();
    return out;
}

// The conversion from 16-bit samples to request samples sits inside the loop and is part of the
// measured time, here and in the nlohmann version. The output string lives outside it, so its
// storage can be reused from one pass to the next.
void BM_EncodePushRequest(benchmark::State& state) {
    const std::vector<int16_t> audio = one_second_of_audio();
    std::string out;
    for (auto _ : state) {
        out.clear();
        host::write_local_stt_request(out, push_request(host::pcm16_to_request_samples(audio)));
        benchmark::DoNotOptimize(out.data());
    }
    // Counts bytes of encoded JSON, not of audio. The input never changes, so the size of the last
    // output stands for every iteration.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_EncodePushRequest)->Unit(benchmark::kMicrosecond);

void BM_EncodePushRequestNlohmann(benchmark::State& state) {
    const std::vector<int16_t> audio = one_second_of_audio();
    std::string out;
    for (auto _ : state) {
        const std::vector<float> samples = host::pcm16_to_request_samples(audio);
        // The ordered variant writes keys in the order they are set below; the plain json type
        // would sort them by name.
        nlohmann::ordered_json request;
        request["version"] = 4;
        request["id"] = "native-host-microphone-live-chunk-42-1765900000";
        request["command"] = "push_audio_chunk";
        request["sessionID"] = "native-host-microphone-live-1765899958";
        // Each sample becomes a JSON value of its own before any text is written, and building
        // that array is part of the library's measured cost.
        request["pcmSamples"] = samples;
        request["sampleRate"] = 48000.0;
        out = request.dump();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_EncodePushRequestNlohmann)->Unit(benchmark::kMicrosecond);

void BM_DecodeReplyWithSegments(benchmark::State& state) {
    const std::string payload = reply_payload();
    for (auto _ : state) {
        auto reply = host::read_local_stt_response(payload);
        // Aborts so that a decoder that fails or loses segments cannot post a fast time. The check
        // of ok() must come first, since the reply is only dereferenced when it holds.
        if (!reply.ok() || reply->segments->size() != REPLY_SEGMENTS) std::abort();
        benchmark::DoNotOptimize(reply->segments->data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_DecodeReplyWithSegments)->Unit(benchmark::kMicrosecond);

// A missing key and an explicit null both give nullopt. A value of another type, such as a number,
// makes get throw.
std::optional<std::string> optional_text(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return std::nullopt;
    return found->get<std::string>();
}

void BM_DecodeReplyWithSegmentsNlohmann(benchmark::State& state) {
    const std::string payload = reply_payload();
    for (auto _ : state) {
        // Parses the whole payload into a document first, including the runtimeState object, which
        // is not copied into the record below.
        const nlohmann::json json = nlohmann::json::parse(payload);
        host::LocalSTTResponse reply;
        reply.version = json.at("version").get<int32_t>();
        reply.id = json.at("id").get<std::string>();
        reply.success = json.at("success").get<bool>();
        // The segment list is optional, so it must be given an empty vector before the loop can
        // append to it.
        reply.segments.emplace();
        for (const nlohmann::json& s : json.at("segments")) {
            // This reference is good only until the next emplace_back, which may move the vector's
            // storage, so it must not outlive the pass.
            host::LocalSTTSegment& segment = reply.segments->emplace_back();
            segment.id = s.at("id").get<std::string>();
            segment.text = s.at("text").get<std::string>();
            segment.chunkID = optional_text(s, "chunkID");
            segment.sessionID = optional_text(s, "sessionID");
            segment.eventType = optional_text(s, "eventType");
            segment.retryState = optional_text(s, "retryState");
            segment.isPreview = s.at("isPreview").get<bool>();
            segment.startTimeSeconds = s.at("startTimeSeconds").get<double>();
            segment.endTimeSeconds = s.at("endTimeSeconds").get<double>();
        }
        if (reply.segments->size() != REPLY_SEGMENTS) std::abort();
        benchmark::DoNotOptimize(reply.segments->data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_DecodeReplyWithSegmentsNlohmann)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

// Recognition through the server program, against both backends: every
// weight type the model check accepts runs, and segment times stay inside
// the audio they were recognised from.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "quorvel/common/file_io.h"
#include "quorvel/common/json_value.h"
#include "quorvel/common/json_writer.h"
#include "quorvel/common/pcm16.h"
#include "quorvel/common/testing/scratch_directory.h"
#include "quorvel/common/wav_header.h"
#include "support/protocol_helpers.h"
#include "support/server_process.h"

namespace quorvel::testing_support {
namespace {

using common::JsonValue;

constexpr size_t SPEECH_SECONDS = 4;

std::string model_configuration_json(const std::string& model_path) {
    std::string json = "\"configuration\":{\"modelIdentifier\":\"random\",\"modelPath\":";
    common::append_json_string(json, model_path);
    return json + ",\"language\":\"en\"}";
}

// The generated test model with its large weights in `weight_type`.
std::string typed_model(const char* weight_type) {
    return (std::filesystem::path(QUORVEL_TEST_WHISPER_MODEL_DIR) /
            ("whisper-random-64-" + std::string(weight_type) + ".bin"))
        .string();
}

// The first seconds of jfk.wav, which hold speech, at 16 kHz.
std::vector<int16_t> speech_samples() {
    auto jfk = common::read_whole_file(QUORVEL_DEPS_DIR "/whisper.cpp/bindings/go/samples/jfk.wav");
    EXPECT_TRUE(jfk.ok());
    if (!jfk.ok()) return {};
    std::vector<int16_t> samples =
        common::decode_pcm16_le(std::span(*jfk).subspan(common::WAV_HEADER_BYTES));
    samples.resize(std::min<size_t>(samples.size(), SPEECH_SECONDS * 16000));
    return samples;
}

void write_speech_wav(const std::string& path) {
    const std::vector<int16_t> samples = speech_samples();
    const auto header = common::make_pcm16_wav_header(16000, 1, uint32_t(samples.size() * 2));
    std::vector<uint8_t> wav(header.begin(), header.end());
    common::append_pcm16_le(wav, samples);
    ASSERT_TRUE(common::replace_file_atomically(path, path + ".tmp", wav).ok());
}

// Every segment lies within [from, to] and starts no later than it ends.
void expect_within(const std::vector<JsonValue>& segments, double from, double to,
                   const std::string& what) {
    for (const JsonValue& segment : segments) {
        const double start = segment.find("startTimeSeconds")->as_f64();
        const double end = segment.find("endTimeSeconds")->as_f64();
        EXPECT_GE(start, from) << what << ": " << to_json_string(segment);
        EXPECT_LE(start, end) << what << ": " << to_json_string(segment);
        EXPECT_LE(end, to) << what << ": " << to_json_string(segment);
    }
}

class SttServerRecognitionWhisperTest : public ::testing::TestWithParam<Backend> {
protected:
    // The answer to `id`; segments that arrive as streaming events on the
    // way are gathered into `streamed`.
    JsonValue call(const std::string& id, const std::string& command, const std::string& members,
                   std::vector<JsonValue>* streamed = nullptr) {
        EXPECT_TRUE(server_.send(request_json(id, command, members)));
        return receive_answer(server_, id, streamed);
    }

    std::vector<JsonValue> segments_of(const JsonValue& answer, const std::string& what) {
        EXPECT_TRUE(answer.find("success") && answer.find("success")->as_bool())
            << what << ": " << to_json_string(answer);
        const JsonValue* segments = answer.find("segments");
        if (segments == nullptr) return {};
        return segments->as_array();
    }

    void expect_healthy_end() {
        const JsonValue health = call("health", "health", "");
        EXPECT_TRUE(health.find("health")->find("backendAvailable")->as_bool())
            << to_json_string(health);
        server_.close_input();
        EXPECT_EQ(server_.wait_exit(), 0);
        EXPECT_EQ(server_.read_stderr().find("GGML_ASSERT"), std::string::npos);
    }

    const common::testing_support::ScratchDirectory scratch_{"recognition"};
    const std::string wav_ = scratch_.file("speech.wav");
    ServerProcess server_{server_options(GetParam())};
};

// The library's encoder runs its convolution on f16 weights only; an f32
// model is read as f16, and the quantized ones keep their convolutions in
// f16. Each type recognises speech, and a model after it still does.
TEST_P(SttServerRecognitionWhisperTest, EveryAcceptedWeightTypeRecognisesSpeech) {
    write_speech_wav(wav_);
    const std::string file = [&] {
        std::string json = "\"filePath\":";
        common::append_json_string(json, wav_);
        return json;
    }();
    for (const std::string& model :
         {typed_model("f32"), std::string(QUORVEL_TEST_WHISPER_MODEL), typed_model("q4_0"),
          typed_model("q5_1"), typed_model("q8_0"), typed_model("f32")}) {
        const std::string configuration = model_configuration_json(model);
        const JsonValue prepared = call("p", "prepare_model", configuration);
        EXPECT_TRUE(prepared.find("success")->as_bool())
            << model << ": " << to_json_string(prepared);
        const std::vector<JsonValue> segments =
            segments_of(call("f", "transcribe_file", file + "," + configuration), model);
        EXPECT_FALSE(segments.empty()) << model;
        expect_within(segments, 0.0, double(SPEECH_SECONDS), model);
    }
    expect_healthy_end();
}

// The library pads its window to 30 s and can give times past the end of
// what it was given: a file at a start time, and a streaming session, get
// segments within their audio.
TEST_P(SttServerRecognitionWhisperTest, SegmentTimesStayInsideTheAudio) {
    write_speech_wav(wav_);
    std::string file = "\"chunkStartTimeSeconds\":100.0,\"filePath\":";
    common::append_json_string(file, wav_);
    const std::vector<JsonValue> from_file = segments_of(
        call("f", "transcribe_file", file + "," + configuration_json()), "transcribe_file");
    ASSERT_FALSE(from_file.empty());
    expect_within(from_file, 100.0, 100.0 + double(SPEECH_SECONDS), "transcribe_file");

    ASSERT_TRUE(call("start", "start_session", "\"sessionID\":\"s1\"," + configuration_json())
                    .find("success")
                    ->as_bool());
    std::vector<float> samples;
    for (int16_t s : speech_samples()) samples.push_back(float(s) / 32768.0f);
    std::vector<JsonValue> streamed;
    for (size_t from = 0; from < samples.size(); from += 16000) {
        std::string push = "\"sessionID\":\"s1\",\"sampleRate\":16000,\"pcmSamples\":";
        common::JsonWriter writer(push);
        writer.f32_array_as_f64(
            std::span(samples).subspan(from, std::min<size_t>(16000, samples.size() - from)));
        for (JsonValue& s :
             segments_of(call("push", "push_audio_chunk", push, &streamed), "push")) {
            streamed.push_back(std::move(s));
        }
    }
    for (JsonValue& s :
         segments_of(call("fin", "finalize_session", "\"sessionID\":\"s1\"", &streamed), "fin")) {
        streamed.push_back(std::move(s));
    }
    ASSERT_FALSE(streamed.empty());
    expect_within(streamed, 0.0, double(SPEECH_SECONDS), "streaming session");
    expect_healthy_end();
}

INSTANTIATE_TEST_SUITE_P(Backends, SttServerRecognitionWhisperTest,
                         ::testing::Values(Backend::Process, Backend::Inline),
                         [](const ::testing::TestParamInfo<Backend>& info) {
                             return info.param == Backend::Process ? "Worker" : "InProcess";
                         });

}  // namespace
}  // namespace quorvel::testing_support

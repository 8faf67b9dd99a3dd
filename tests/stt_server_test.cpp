// The server program over its standard streams, against both backends.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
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

namespace fs = std::filesystem;
using common::JsonValue;

// jfk.wav's 16 kHz samples, raised to 48 kHz by repeating each sample.
std::vector<float> jfk_at_48k() {
    auto bytes = common::read_whole_file(std::string(QUORVEL_DEPS_DIR) +
                                         "/whisper.cpp/bindings/go/samples/jfk.wav");
    std::vector<float> samples;
    if (!bytes.ok() || bytes->size() < common::WAV_HEADER_BYTES) return samples;
    for (int16_t s : common::decode_pcm16_le(std::span(*bytes).subspan(common::WAV_HEADER_BYTES))) {
        for (int k = 0; k < 3; ++k) samples.push_back(float(s) / 32767.0f);
    }
    return samples;
}

std::string push_json(const std::string& id, const std::vector<float>& samples, size_t from,
                      size_t count) {
    std::string json =
        "{\"version\":4,\"id\":\"" + id +
        "\",\"command\":\"push_audio_chunk\",\"sessionID\":\"s1\",\"sampleRate\":48000,"
        "\"pcmSamples\":";
    common::JsonWriter writer(json);
    writer.f32_array_as_f64(std::span(samples).subspan(from, count));
    return json + "}";
}

class SttServerTest : public ::testing::TestWithParam<Backend> {};

TEST_P(SttServerTest, HealthOnAFreshServerAndShutdown) {
    ServerProcess server(server_options(GetParam()));
    ASSERT_TRUE(server.send(request_json("h", "health")));
    EXPECT_EQ(
        server.receive().value_or(""),
        "{\"version\":4,\"id\":\"h\",\"success\":true,\"health\":{\"runtimeVersion\":"
        "\"local-stt-server-v2\",\"backendName\":\"whisper.cpp embedded + Silero ONNX VAD\","
        "\"backendAvailable\":false,\"issues\":[\"No managed local STT model is selected.\"]},"
        "\"runtimeState\":{\"preparedModelIdentifier\":null,\"activeSessionID\":null}}");

    const std::vector<pid_t> workers = server.children();
    EXPECT_EQ(workers.size(), GetParam() == Backend::Process ? 1u : 0u);

    ASSERT_TRUE(server.send(request_json("v3", "shutdown", "", 3)));
    JsonValue refused = parse(server.receive());
    EXPECT_EQ(refused.find("error")->find("message")->as_string(),
              "Expected protocol version 4, got 3.");
    JsonValue event = parse(server.receive());
    EXPECT_TRUE(event.find("success")->as_bool());

    ASSERT_TRUE(server.send(request_json("s", "shutdown")));
    EXPECT_EQ(server.receive().value_or(""),
              "{\"version\":4,\"id\":\"s\",\"success\":true,\"runtimeState\":"
              "{\"preparedModelIdentifier\":null,\"activeSessionID\":null}}");
    EXPECT_FALSE(server.receive().has_value());
    EXPECT_EQ(server.wait_exit(), 0);
    for (pid_t worker : workers) EXPECT_FALSE(pid_alive(worker));
}

TEST_P(SttServerTest, EndOfInputEndsCleanlyAndABadFrameEndsWithTheReport) {
    {
        ServerProcess server(server_options(GetParam()));
        server.close_input();
        EXPECT_EQ(server.wait_exit(), 0);
    }
    ServerProcess server(server_options(GetParam()));
    ASSERT_TRUE(server.send_raw(std::string("\x00\x80\x00\x01", 4)));
    EXPECT_EQ(server.wait_exit(), 1);
    EXPECT_EQ(server.read_stderr(), "Error: frame too large: 8388609 bytes (max 8388608)\n");
}

// What a streamed conversation answered: every segment, in order, whether
// it came in an answer or as a streaming event.
std::vector<JsonValue> stream_speech(Backend backend, size_t seconds) {
    ServerProcess server(server_options(backend));
    std::vector<JsonValue> segments;
    EXPECT_TRUE(server.send(request_json("p", "prepare_model", configuration_json())));
    JsonValue prepared = parse(server.receive_response("p"));
    EXPECT_TRUE(prepared.find("success")->as_bool()) << to_json_string(prepared);
    EXPECT_TRUE(server.send(
        request_json("start", "start_session", "\"sessionID\":\"s1\"," + configuration_json())));
    EXPECT_TRUE(parse(server.receive_response("start")).find("success")->as_bool());

    const std::vector<float> all = jfk_at_48k();
    const size_t total = std::min(all.size(), seconds * 48000);
    int n = 0;
    for (size_t from = 0; from < total; from += 48000, ++n) {
        const std::string id = "push-" + std::to_string(n);
        EXPECT_TRUE(server.send(push_json(id, all, from, std::min<size_t>(48000, total - from))));
        JsonValue answer = receive_answer(server, id, &segments);
        EXPECT_TRUE(answer.find("success")->as_bool()) << to_json_string(answer);
        for (const JsonValue& s : answer.find("segments")->as_array()) segments.push_back(s);
    }
    EXPECT_TRUE(server.send(request_json("fin", "finalize_session", "\"sessionID\":\"s1\"")));
    JsonValue finalized = receive_answer(server, "fin", &segments);
    EXPECT_TRUE(finalized.find("success")->as_bool()) << to_json_string(finalized);
    for (const JsonValue& s : finalized.find("segments")->as_array()) segments.push_back(s);
    EXPECT_TRUE(finalized.find("runtimeState")->find("activeSessionID")->is_null());
    EXPECT_TRUE(server.send(request_json("s", "shutdown")));
    EXPECT_TRUE(server.receive_response("s").has_value());
    EXPECT_EQ(server.wait_exit(), 0);
    return segments;
}

// The final (non-preview) segments without their random ids.
std::vector<std::string> final_segments(const std::vector<JsonValue>& segments) {
    std::vector<std::string> finals;
    for (JsonValue s : segments) {
        if (s.find("isPreview")->as_bool()) continue;
        s.set("id", "");
        finals.push_back(to_json_string(s));
    }
    return finals;
}

// Recognition on the test model through both backends takes minutes on a
// small machine: a soak (the soak stage runs it).
TEST(SttServerSoak, BothBackendsStreamSpeechIntoTheSameStampedSegments) {
    // Five seconds of speech hold a pause, so at least two chunks are cut.
    const std::vector<JsonValue> worker = stream_speech(Backend::Process, 5);
    const std::vector<JsonValue> inline_run = stream_speech(Backend::Inline, 5);
    for (const JsonValue& s : worker) {
        EXPECT_EQ(s.find("sessionID")->as_string(), "s1");
        EXPECT_EQ(s.find("retryState")->as_string(), "completed");
        EXPECT_EQ(s.find("id")->as_string().size(), 36u);
        const bool preview = s.find("isPreview")->as_bool();
        EXPECT_EQ(s.find("eventType")->as_string(), preview ? "partial_segment" : "final_segment");
        EXPECT_EQ(s.find("chunkID")->as_string().rfind(preview ? "s1:preview:" : "s1:chunk:", 0),
                  0u);
        EXPECT_GE(s.find("startTimeSeconds")->as_f64(), 0.0);
    }
    EXPECT_FALSE(final_segments(worker).empty());
    EXPECT_EQ(final_segments(worker), final_segments(inline_run));
}

// The answer of one backend to the request with id "c".
std::string transcribe_chunk_answer(Backend backend, const std::string& request) {
    ServerProcess server(server_options(backend));
    EXPECT_TRUE(server.send(request));
    const std::string answer = server.receive_response("c").value_or("");
    server.close_input();
    EXPECT_EQ(server.wait_exit(), 0);
    return answer;
}

TEST(SttServer, BothBackendsAnswerTheSameFullSizeTranscribeChunk) {
    // 500,000 samples of faint noise, written with four decimals: a request
    // of about 4 MB, whose relay to the worker (every sample in its widened
    // 64-bit form) is longer than the client's frame limit. The detector
    // finds no speech in it, so recognition does not run.
    constexpr size_t COUNT = 500000;
    std::string samples_json;
    std::vector<float> sent;
    uint32_t noise = 12345;
    for (size_t i = 0; i < COUNT; ++i) {
        noise = noise * 1664525u + 1013904223u;
        const float level = (float(noise >> 8) / float(1u << 24) - 0.5f) * 0.02f;
        char text[32];
        const auto written =
            std::to_chars(text, text + sizeof text, level, std::chars_format::fixed, 4);
        float value = 0.0f;
        std::from_chars(text, written.ptr, value);
        sent.push_back(value);
        if (i > 0) samples_json += ',';
        samples_json.append(text, written.ptr);
    }
    const std::string request = request_json(
        "c", "transcribe_chunk",
        configuration_json() + ",\"sampleRate\":16000,\"pcmSamples\":[" + samples_json + "]");
    std::string relayed;
    common::JsonWriter(relayed).f32_array_as_f64(sent);
    ASSERT_LT(request.size(), 4'500'000u);
    ASSERT_GT(relayed.size(), 8388608u);

    const std::string worker = transcribe_chunk_answer(Backend::Process, request);
    EXPECT_EQ(worker,
              "{\"version\":4,\"id\":\"c\",\"success\":true,\"segments\":[],\"runtimeState\":"
              "{\"preparedModelIdentifier\":\"random\",\"activeSessionID\":null}}");
    EXPECT_EQ(worker, transcribe_chunk_answer(Backend::Inline, request));
}

INSTANTIATE_TEST_SUITE_P(Backends, SttServerTest,
                         ::testing::Values(Backend::Process, Backend::Inline),
                         [](const auto& info) {
                             return info.param == Backend::Process ? "WorkerProcess" : "InProcess";
                         });

// Sessions with one-second fixed-length chunks: the detector path names a
// directory, which counts as found but cannot be loaded.
ServerProcess::Options fixed_chunk_options() {
    ServerProcess::Options options = server_options(Backend::Process);
    options.extra_env = {"QUOR_VEL_SILERO_ONNX_VAD_MODEL_PATH=/"};
    return options;
}

std::string fixed_chunk_configuration() {
    std::string json = configuration_json();
    json.insert(json.size() - 1, ",\"chunkDurationSeconds\":1.0");
    return json;
}

void start_fixed_chunk_session(ServerProcess& server) {
    ASSERT_TRUE(server.send(request_json("start", "start_session",
                                         "\"sessionID\":\"s1\"," + fixed_chunk_configuration())));
    ASSERT_TRUE(parse(server.receive_response("start")).find("success")->as_bool());
}

// A push of `count` zero samples at 16 kHz.
std::string silence_push_json(const std::string& id, size_t count) {
    std::string json = "{\"version\":4,\"id\":\"" + id +
                       "\",\"command\":\"push_audio_chunk\",\"sessionID\":\"s1\","
                       "\"sampleRate\":16000,\"pcmSamples\":[";
    for (size_t i = 0; i < count; ++i) json += i ? ",0" : "0";
    return json + "]}";
}

// Every error message a server answers or reports while a session without
// a detector streams 200 s of noise in 200 s chunks and is finalized.
std::set<std::string> errors_of_long_fixed_chunks(Backend backend) {
    ServerProcess::Options options = server_options(backend);
    options.extra_env.push_back("QUOR_VEL_SILERO_ONNX_VAD_MODEL_PATH=/");
    ServerProcess server(options);
    std::string configuration = configuration_json();
    configuration.insert(configuration.size() - 1, ",\"chunkDurationSeconds\":200.0");
    EXPECT_TRUE(server.send(
        request_json("start", "start_session", "\"sessionID\":\"s1\"," + configuration)));
    EXPECT_TRUE(parse(server.receive_response("start")).find("success")->as_bool());

    // 100 s at 8 kHz per push: 800,000 samples written with four decimals,
    // interpolated to 16 kHz into values whose relay forms are long, so a
    // whole 200 s chunk would not fit the worker's frame.
    std::string push = "\"sessionID\":\"s1\",\"sampleRate\":8000,\"pcmSamples\":[";
    uint32_t noise = 12345;
    for (int i = 0; i < 800000; ++i) {
        noise = noise * 1664525u + 1013904223u;
        char text[16];
        std::snprintf(text, sizeof text, "%s%.4f", i ? "," : "",
                      (double(noise >> 8) / double(1u << 24) - 0.5) * 0.02);
        push += text;
    }
    push += "]";
    std::set<std::string> errors;
    auto take_errors_until = [&](const std::string& id) {
        for (;;) {
            const JsonValue frame = parse(server.receive());
            const JsonValue* event = frame.find("event");
            const JsonValue* error = event ? event->find("error") : frame.find("error");
            if (error && error->find("message")) {
                errors.insert(error->find("message")->as_string());
            }
            if (!event && frame.find("id")->as_string() == id) return;
        }
    };
    for (const std::string id : {"p1", "p2"}) {
        EXPECT_TRUE(server.send(request_json(id, "push_audio_chunk", push)));
        take_errors_until(id);
    }
    EXPECT_TRUE(server.send(request_json("fin", "finalize_session", "\"sessionID\":\"s1\"")));
    take_errors_until("fin");
    server.close_input();
    EXPECT_EQ(server.wait_exit(), 0);
    return errors;
}

TEST(SttServer, LongFixedChunksFitTheWorkersFrameAndMatchTheInProcessBackend) {
    // Each job fails at recognition (the detector path cannot be loaded), on
    // either backend; none fails for its size on the way to the worker.
    const std::set<std::string> worker = errors_of_long_fixed_chunks(Backend::Process);
    EXPECT_EQ(worker, errors_of_long_fixed_chunks(Backend::Inline));
    ASSERT_EQ(worker.size(), 1u);
    EXPECT_EQ(worker.begin()->rfind("failed to load Silero ONNX VAD model at /", 0), 0u)
        << *worker.begin();
}

TEST(SttServer, WorkerResultsArriveAsStreamingEventsWithoutTraffic) {
    ServerProcess server(fixed_chunk_options());
    start_fixed_chunk_session(server);
    const std::vector<pid_t> workers = server.children();
    ASSERT_EQ(workers.size(), 1u);
    // Held, the worker cannot finish the chunk before the push collects, so
    // the push answers without it. A second of silence fits in the pipe's
    // buffer (see WorkerKilledBetweenPushes).
    ASSERT_TRUE(stop_process(workers[0]));
    ASSERT_TRUE(server.send(silence_push_json("push", 16000)));
    JsonValue answer = parse(server.receive_response("push"));
    ASSERT_TRUE(answer.find("success")->as_bool()) << to_json_string(answer);
    EXPECT_TRUE(answer.find("segments")->as_array().empty());
    ASSERT_EQ(kill(workers[0], SIGCONT), 0);
    // Nothing more is sent: the loop's poll must deliver the chunk's outcome
    // (its detector path cannot be loaded, so an error event).
    JsonValue event = parse(server.receive());
    EXPECT_EQ(event.find("id")->as_string(), "streaming-events");
    EXPECT_EQ(event.find("event")->find("sessionID")->as_string(), "s1");
    EXPECT_EQ(event.find("event")->find("eventType")->as_string(), "error");
}

TEST(SttServer, WorkerKilledBetweenPushes) {
    ServerProcess server(fixed_chunk_options());
    start_fixed_chunk_session(server);
    const std::vector<pid_t> workers = server.children();
    ASSERT_EQ(workers.size(), 1u);
    // A stopped worker never answers the job of the next push; a second of
    // silence is sent as "0.0" samples, whose request fits in the pipe's
    // buffer, so the push does not wait for the worker to read it.
    ASSERT_TRUE(stop_process(workers[0]));
    ASSERT_TRUE(server.send(silence_push_json("p1", 16000)));
    ASSERT_TRUE(parse(server.receive_response("p1")).find("success")->as_bool());
    ASSERT_EQ(kill(workers[0], SIGKILL), 0);
    // Gone, the worker has closed both of its pipes.
    ASSERT_TRUE(wait_until_exited(workers[0]));

    ASSERT_TRUE(server.send(silence_push_json("p2", 100)));
    JsonValue quiet = parse(server.receive_response("p2"));
    EXPECT_TRUE(quiet.find("success")->as_bool()) << to_json_string(quiet);

    // Tops the buffer up to exactly one chunk, leaving nothing for finalize.
    ASSERT_TRUE(server.send(silence_push_json("p3", 15900)));
    JsonValue failed = parse(server.receive_response("p3"));
    ASSERT_FALSE(failed.find("success")->as_bool());
    EXPECT_EQ(failed.find("error")->find("code")->as_string(), "runtime_error");
    EXPECT_EQ(failed.find("error")->find("message")->as_string(),
              "failed to submit streaming STT job to worker process: Broken pipe (os error 32)");

    ASSERT_TRUE(server.send(request_json("fin", "finalize_session", "\"sessionID\":\"s1\"")));
    JsonValue finalize = parse(server.receive_response("fin"));
    ASSERT_FALSE(finalize.find("success")->as_bool());
    EXPECT_EQ(finalize.find("error")->find("code")->as_string(), "session_mismatch");
    EXPECT_EQ(finalize.find("error")->find("message")->as_string(),
              "STT worker process stopped before finishing streaming job");
    EXPECT_EQ(finalize.find("runtimeState")->find("activeSessionID")->as_string(), "s1");
    server.close_input();
    EXPECT_EQ(server.wait_exit(), 0);
}

TEST(SttServer, HealthWithoutModelFilesListsBothIssues) {
    // A copy of the program in a directory without the voice-activity model.
    const common::testing_support::ScratchDirectory scratch("health");
    const fs::path& dir = scratch.path();
    fs::path server_dir = fs::path(QUORVEL_STT_SERVER_PATH).parent_path();
    fs::copy_file(QUORVEL_STT_SERVER_PATH, dir / "QuorvelSTTServer",
                  fs::copy_options::overwrite_existing);
    fs::copy_file(server_dir / "libonnxruntime.so.1", dir / "libonnxruntime.so.1",
                  fs::copy_options::overwrite_existing);
    ServerProcess::Options options = server_options(Backend::Process);
    options.program = (dir / "QuorvelSTTServer").string();
    const std::string cwd = fs::current_path();
    fs::current_path(dir);
    {
        ServerProcess server(options);
        fs::current_path(cwd);
        ASSERT_TRUE(server.send(request_json(
            "h", "health",
            "\"configuration\":{\"modelIdentifier\":\"m\",\"modelPath\":\"/nope/model.bin\"}")));
        JsonValue health = parse(server.receive());
        const auto& issues = health.find("health")->find("issues")->as_array();
        ASSERT_EQ(issues.size(), 2u);
        EXPECT_EQ(issues[0].as_string(),
                  "The selected local STT model is missing from disk at `/nope/model.bin`.");
        EXPECT_EQ(issues[1].as_string(),
                  "The required Silero ONNX VAD model is missing from disk.");
    }
}

}  // namespace
}  // namespace quorvel::testing_support

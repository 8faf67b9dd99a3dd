#include "main/backends/inline_backend.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main/audio/wav_reader.h"
#include "main/recognition/whisper_test_model_test_support.h"
#include "quorvel/common/file_io.h"

namespace quorvel::stt {
namespace {

RequestEnvelope session_request(const std::string& command, const std::string& session_id,
                                const std::string& model_path, size_t sample_count = 0) {
    RequestEnvelope request;
    request.version = LOCAL_STT_PROTOCOL_VERSION;
    request.id = command + "-" + session_id;
    request.command = command;
    request.sessionID = session_id;
    TranscriptionConfiguration configuration;
    configuration.modelIdentifier = "test";
    configuration.modelPath = model_path;
    configuration.chunkDurationSeconds = 1.0;
    request.configuration = configuration;
    if (sample_count > 0) {
        request.pcmSamples = std::vector<float>(sample_count, 0.0f);
        request.sampleRate = 16000.0;
    }
    return request;
}

// Session a's model cannot be loaded, so both of its chunks of speech fail; the push
// reports the first and keeps the second. Once b has replaced a, that kept
// failure belongs to no active session and must not fail b's work.
TEST(InlineBackend, AKeptFailureOfAReplacedSessionDoesNotFailTheNewOne) {
    // No detector: every second is cut into a chunk of its own.
    InlineBackend backend(new_backend_state(testing_support::SILERO_TEST_MODEL, nullptr));
    // A file that exists but is no whisper model.
    const std::string broken_model = testing_support::SILERO_TEST_MODEL;
    const std::string model = testing_support::whisper_test_model_path();
    auto bytes = common::read_whole_file(testing_support::JFK_WAV);
    ASSERT_TRUE(bytes.ok()) << bytes.error().chain_text();
    auto speech = read_pcm16_wav(*bytes);
    ASSERT_TRUE(speech.ok()) << speech.error().chain_text();
    ASSERT_EQ(speech->sampleRate, 16000u);
    ASSERT_GE(speech->samples.size(), 32000u);
    // The second second of the clip, twice: two chunks that both hold speech.
    const std::vector<float> speech_second(speech->samples.begin() + 16000,
                                           speech->samples.begin() + 32000);
    speech->samples = speech_second;
    speech->samples.insert(speech->samples.end(), speech_second.begin(), speech_second.end());

    ASSERT_TRUE(
        backend.handle_request(session_request("start_session", "a", broken_model))[0].success);
    RequestEnvelope push_a = session_request("push_audio_chunk", "a", broken_model, 1);
    push_a.pcmSamples = speech->samples;
    ASSERT_FALSE(backend.handle_request(push_a)[0].success);

    ASSERT_TRUE(backend.handle_request(session_request("start_session", "b", model))[0].success);
    const auto pushed_b =
        backend.handle_request(session_request("push_audio_chunk", "b", model, 16000));
    ASSERT_TRUE(pushed_b[0].success)
        << (pushed_b[0].error ? pushed_b[0].error->message : std::string());
    EXPECT_TRUE(backend.poll_events().empty());
    const auto finalized = backend.handle_request(session_request("finalize_session", "b", model));
    EXPECT_TRUE(finalized[0].success)
        << (finalized[0].error ? finalized[0].error->message : std::string());
}

}  // namespace
}  // namespace quorvel::stt

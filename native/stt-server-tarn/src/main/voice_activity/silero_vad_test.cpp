/*
 * Tests the detector with the real model on recorded speech and with small fixture models whose
 * answers are predictable. The probe model makes the carried context and state visible, while the
 * broken ones drive the load and run errors. A recurring check is that a failed call leaves state
 * and context exactly as they were. Load messages are compared in full, except where the text
 * comes from the runtime itself.
 */
#include "main/voice_activity/silero_vad.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <string>
#include <vector>

#include "main/audio/wav_reader.h"

namespace quorvel::stt {
namespace {

using ::testing::Each;
using ::testing::FloatEq;
using ::testing::StartsWith;

const std::string FIXTURES =
    QUORVEL_SOURCE_DIR "/native/stt-server-tarn/src/main/voice_activity/testdata/";
const std::string REAL_MODEL = QUORVEL_SOURCE_DIR "/native/stt-server-tarn/models/silero-vad.onnx";
const std::string SPEECH_WAV = QUORVEL_DEPS_DIR "/whisper.cpp/bindings/go/samples/jfk.wav";

// ASSERT macros cannot be used in a function that returns a value, so a failure is recorded and
// null is returned. Callers must assert the pointer before using it.
std::unique_ptr<SileroVad> load(const std::string& path) {
    auto vad = load_silero_vad(path);
    EXPECT_TRUE(vad.ok()) << vad.error().chain_text();
    return vad.ok() ? std::move(vad).value() : nullptr;
}

// Values rise by 1/512 per sample, so ramp(1.0f) goes from 1.0 to just under 2.0. Differing
// samples make a context taken from the wrong place show up.
std::vector<float> ramp(float start) {
    std::vector<float> window(VAD_WINDOW_SAMPLES);
    for (size_t i = 0; i < window.size(); ++i) window[i] = start + static_cast<float>(i) / 512.0f;
    return window;
}

// For ramp(1.0f) this averages samples 448 to 511, giving 1 + 479.5/512, about 1.9365.
float mean_of_last_context(const std::vector<float>& window) {
    const auto tail = window.end() - VAD_CONTEXT_SAMPLES;
    return std::accumulate(tail, window.end(), 0.0f) / VAD_CONTEXT_SAMPLES;
}

TEST(SileroVad, RealModelSeparatesSpeechFromSilence) {
    std::ifstream file(SPEECH_WAV, std::ios::binary);
    ASSERT_TRUE(file) << SPEECH_WAV;
    const std::vector<uint8_t> bytes(std::istreambuf_iterator<char>(file), {});
    const auto audio = read_pcm16_wav(bytes);
    ASSERT_TRUE(audio.ok()) << audio.error().chain_text();
    ASSERT_EQ(audio->sampleRate, 16000u);

    auto vad = load(REAL_MODEL);
    ASSERT_TRUE(vad);
    const std::span<const float> samples(audio->samples);
    size_t windows = 0;
    size_t speech = 0;
    // Only whole windows are scored; a shorter remainder at the end is left out, as the detector
    // would refuse it.
    for (size_t at = 0; at + VAD_WINDOW_SAMPLES <= samples.size(); at += VAD_WINDOW_SAMPLES) {
        const auto p = silero_vad_window(*vad, samples.subspan(at, VAD_WINDOW_SAMPLES));
        ASSERT_TRUE(p.ok()) << p.error().chain_text();
        ASSERT_GE(*p, 0.0f);
        ASSERT_LE(*p, 1.0f);
        ++windows;
        if (*p > 0.5f) ++speech;
    }
    EXPECT_EQ(windows, 343u);
    // Together the bounds accept 181 to 289 speech windows out of 343, a range rather than an
    // exact count.
    EXPECT_GT(speech, 180u);
    EXPECT_LT(speech, 290u);

    // Without the reset, state and context from the recording would carry over into the silent
    // windows.
    vad->reset();
    const std::vector<float> silence(VAD_WINDOW_SAMPLES, 0.0f);
    for (int i = 0; i < 10; ++i) {
        const auto p = silero_vad_window(*vad, silence);
        ASSERT_TRUE(p.ok()) << p.error().chain_text();
        EXPECT_LT(*p, 0.05f);
    }
}

// The probe model answers the mean of the 64 context values it was given
// and returns state + 1.
TEST(SileroVad, CarriesContextAndStateUntilReset) {
    auto vad = load(FIXTURES + "probe.onnx");
    ASSERT_TRUE(vad);
    // Calling through the base class covers the virtual score_window and reset as well as the free
    // function.
    SpeechProbabilitySource& source = *vad;
    const std::vector<float> first = ramp(1.0f);
    const std::vector<float> second = ramp(-3.0f);

    auto p = source.score_window(first);
    ASSERT_TRUE(p.ok()) << p.error().chain_text();
    // The first window sees an all-zero context, so the mean is 0 even though its own samples
    // start at 1.
    EXPECT_EQ(*p, 0.0f);
    EXPECT_THAT(vad->state(), Each(1.0f));
    EXPECT_TRUE(std::equal(vad->context().begin(), vad->context().end(),
                           first.end() - VAD_CONTEXT_SAMPLES));

    p = silero_vad_window(*vad, second);
    ASSERT_TRUE(p.ok()) << p.error().chain_text();
    // The answer comes from the first window's tail, about 1.9365, and not from the second window,
    // whose samples are all negative.
    EXPECT_THAT(*p, FloatEq(mean_of_last_context(first)));
    EXPECT_THAT(vad->state(), Each(2.0f));

    source.reset();
    EXPECT_THAT(vad->state(), Each(0.0f));
    EXPECT_THAT(vad->context(), Each(0.0f));
    p = silero_vad_window(*vad, second);
    ASSERT_TRUE(p.ok()) << p.error().chain_text();
    // The same window now scores 0, which shows that the context was cleared along with the state.
    EXPECT_EQ(*p, 0.0f);
    EXPECT_THAT(vad->state(), Each(1.0f));
}

TEST(SileroVad, WrongWindowLengthChangesNothing) {
    auto vad = load(FIXTURES + "probe.onnx");
    ASSERT_TRUE(vad);
    // One good window first makes state and context non-zero, so an accidental clearing would be
    // noticed too.
    ASSERT_TRUE(silero_vad_window(*vad, ramp(1.0f)).ok());
    const auto state = vad->state();
    const auto context = vad->context();
    // One sample short, one too many and none at all.
    for (const size_t length : {size_t{511}, size_t{513}, size_t{0}}) {
        const std::vector<float> window(length, 0.5f);
        const auto p = silero_vad_window(*vad, window);
        ASSERT_FALSE(p.ok());
        EXPECT_EQ(p.error().chain_text(),
                  "Silero ONNX VAD chunk must contain 512 samples, got " + std::to_string(length));
    }
    EXPECT_EQ(vad->state(), state);
    EXPECT_EQ(vad->context(), context);
}

struct RunFailure {
    const char* name;
    const char* model;
    const char* message_prefix;
};

class SileroVadRunFailure : public ::testing::TestWithParam<RunFailure> {};

// A bad next state fails every window and leaves the detector as it was.
TEST_P(SileroVadRunFailure, KeepsStateAndContext) {
    auto vad = load(FIXTURES + GetParam().model);
    ASSERT_TRUE(vad);
    // The second round shows that the failure repeats instead of depending on what the first
    // attempt left.
    for (int i = 0; i < 2; ++i) {
        const auto p = silero_vad_window(*vad, ramp(1.0f));
        ASSERT_FALSE(p.ok());
        EXPECT_THAT(p.error().chain_text(), StartsWith(GetParam().message_prefix));
    }
    EXPECT_THAT(vad->state(), Each(0.0f));
    EXPECT_THAT(vad->context(), Each(0.0f));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SileroVadRunFailure,
    ::testing::Values(RunFailure{"StateOf255Values", "short_state.onnx",
                                 "failed to update Silero ONNX VAD state: "},
                      // 256 bytes must not be read as 256 floats.
                      RunFailure{"StateOfBytes", "byte_state.onnx",
                                 "Silero ONNX VAD output `stateN` is not a 32-bit float tensor"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SileroVad, EmptyOutputScoresZero) {
    auto vad = load(FIXTURES + "empty_output.onnx");
    ASSERT_TRUE(vad);
    for (int i = 0; i < 2; ++i) {
        const auto p = silero_vad_window(*vad, ramp(1.0f));
        ASSERT_TRUE(p.ok()) << p.error().chain_text();
        EXPECT_EQ(*p, 0.0f);
    }
    // The probe-like state gains 1 per run, so 2 proves that both runs were committed despite the
    // empty score.
    EXPECT_THAT(vad->state(), Each(2.0f));
}

struct LoadRefusal {
    const char* name;
    std::string path;
    std::string message;
};

class SileroVadLoadRefusal : public ::testing::TestWithParam<LoadRefusal> {};

TEST_P(SileroVadLoadRefusal, GivesMessage) {
    const auto vad = load_silero_vad(GetParam().path);
    ASSERT_FALSE(vad.ok());
    // chain_text joins the added context and the underlying cause with ": ", as the missing file
    // case shows.
    EXPECT_EQ(vad.error().chain_text(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SileroVadLoadRefusal,
    ::testing::Values(
        LoadRefusal{"MissingSr", FIXTURES + "no_sr.onnx",
                    "Silero ONNX VAD model is missing required input `sr`; found inputs "
                    "[\"input\", \"state\"]"},
        LoadRefusal{"SeparateContext", FIXTURES + "separate_context.onnx",
                    "Silero ONNX VAD model exposes a separate `context` input, but Quorvel "
                    "expects the v6.2 model with context embedded into `input`"},
        LoadRefusal{"MissingStateN", FIXTURES + "no_state_n.onnx",
                    "Silero ONNX VAD model is missing required output `stateN`; found outputs "
                    "[\"output\"]"},
        LoadRefusal{"MissingFile", FIXTURES + "absent.onnx",
                    "failed to read Silero ONNX VAD model at " + FIXTURES +
                        "absent.onnx: No such file or directory (os error 2)"},
        LoadRefusal{
            "Directory", FIXTURES,
            "failed to read Silero ONNX VAD model at " + FIXTURES + ": not a regular file"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SileroVad, RuntimeErrorForBytesThatAreNoModel) {
    // mkstemp writes the unique name over the X characters, so the path must be a modifiable
    // string.
    std::string path = ::testing::TempDir() + "not_a_model_XXXXXX";
    const int fd = ::mkstemp(path.data());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "not onnx", 8), 8);
    ::close(fd);
    const auto vad = load_silero_vad(path);
    // Removed before the assertions, so a failing one does not leave the file behind.
    std::filesystem::remove(path);
    ASSERT_FALSE(vad.ok());
    EXPECT_FALSE(vad.error().message().empty());
    // A single message means that load_silero_vad adds no context to runtime errors, unlike its
    // read failures.
    EXPECT_EQ(vad.error().messages().size(), 1u);
}

}  // namespace
}  // namespace quorvel::stt

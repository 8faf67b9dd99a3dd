/*
 * Runs transcription jobs of each kind against a real TranscriptionRuntime and checks the results,
 * the error chains and what the runtime has cached afterwards. The whisper model is a file made
 * for the tests; voice detection is either the Silero test model or a scripted detector placed in
 * the runtime's cache before the job runs. The helpers turn a job's outcome into a typed result or
 * a list of messages, and the fixture gives each test its own runtime and scratch directory, so
 * caches and prompt context start empty.
 */
#include "main/recognition/transcription_job.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>

#include "main/audio/resampler.h"
#include "main/audio/wav_reader.h"
#include "main/recognition/transcription_runtime.h"
#include "main/recognition/whisper_test_model_test_support.h"
#include "main/voice_activity/scripted_speech_detector_test_support.h"
#include "quorvel/common/file_io.h"
#include "quorvel/common/pcm16.h"
#include "quorvel/common/testing/scratch_directory.h"
#include "quorvel/common/uuid.h"
#include "quorvel/common/wav_header.h"

namespace quorvel::stt {
namespace {

using Job = TranscriptionJob;
using JobResult = TranscriptionJobResult;
using testing_support::ScriptedSpeechDetector;

// A cache key rather than a file: a job that names it as its detector path finds what
// script_speech stored under it, so no detector model is loaded.
const char* SCRIPTED_VAD = "scripted-vad";

// Builds a mono WAV in memory. The data size is two bytes per sample, and `rate` goes into the
// header without touching the samples, which lets a test declare an extreme rate such as 1 Hz.
std::vector<uint8_t> pcm16_wav(const std::vector<int16_t>& samples, uint32_t rate) {
    const auto header =
        common::make_pcm16_wav_header(rate, 1, static_cast<uint32_t>(samples.size() * 2));
    std::vector<uint8_t> out(header.begin(), header.end());
    common::append_pcm16_le(out, samples);
    return out;
}

std::vector<float> jfk_samples() {
    std::ifstream in(testing_support::JFK_WAV, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    auto audio = read_pcm16_wav(bytes);
    return audio.ok() ? audio->samples : std::vector<float>{};
}

class TranscriptionJobWhisperTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Held through a pointer and created here so that the model path is obtained once per
        // suite; SetUp then fails each test before its body when the path is empty.
        modelPath_ = new std::string(testing_support::whisper_test_model_path());
    }
    static void TearDownTestSuite() { delete modelPath_; }

    void SetUp() override {
        ASSERT_FALSE(model_path().empty()) << "the whisper test model could not be generated";
    }

    static const std::string& model_path() { return *modelPath_; }

    std::string write_file(const std::string& name, const std::vector<uint8_t>& bytes) {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    // An empty argument means the suite's model; other fields keep their defaults, apart from the
    // identifier, which is the same for every model path.
    TranscriptionConfiguration configuration(std::string model = {}) const {
        TranscriptionConfiguration c;
        c.modelIdentifier = "test";
        c.modelPath = model.empty() ? model_path() : model;
        return c;
    }

    // A detector under SCRIPTED_VAD that finds speech in windows [first, last].
    ScriptedSpeechDetector& script_speech(size_t first, size_t last) {
        auto detector = std::make_unique<ScriptedSpeechDetector>(
            testing_support::speech_in_windows(first, last));
        // Taken before the move: the runtime owns the detector from the next line on, and the
        // reference stays valid until the entry is replaced by another call or cleared.
        ScriptedSpeechDetector& ref = *detector;
        runtime_.vadSessions[SCRIPTED_VAD] = std::move(detector);
        return ref;
    }

    // Fixed IDs let a test check that they come back with the result. The flag is set on the job's
    // own configuration, since that is where the streaming handler reads it.
    Job streaming_chunk(std::vector<float> samples, double start_seconds, bool preview_only) {
        StreamingJob job{"session", "session:chunk:0", configuration(), std::move(samples),
                         start_seconds};
        job.configuration.previewOnly = preview_only;
        return Job{Job::StreamingChunk{std::move(job), SCRIPTED_VAD}};
    }

    TranscriptionRuntime runtime_;
    const common::testing_support::ScratchDirectory scratch_{"transcription-job"};
    // Initialised from scratch_, so it must be declared after it; members are initialised in
    // declaration order.
    const std::string dir_ = scratch_.path().string();

private:
    static std::string* modelPath_;
};

std::string* TranscriptionJobWhisperTest::modelPath_ = nullptr;

common::Result<JobResult> run(TranscriptionRuntime& runtime, Job job) {
    return run_transcription_job(runtime, std::move(job));
}

// Returns a reference into `result`, so a caller that reads the fields must keep the result in a
// variable. A failed job or a result of another kind records a test failure and yields an empty
// static value, letting the test run on.
template <typename Kind>
const Kind& expect_kind(const common::Result<JobResult>& result) {
    static const Kind none{};
    if (!result.ok()) {
        ADD_FAILURE() << result.error().chain_text();
        return none;
    }
    const Kind* kind = std::get_if<Kind>(&result->kind);
    if (kind == nullptr) {
        ADD_FAILURE() << "result of another kind";
        return none;
    }
    return *kind;
}

// A successful job gives an empty list, so comparing with expected messages also catches a job
// that should have failed.
std::vector<std::string> messages_of(const common::Result<JobResult>& result) {
    return result.ok() ? std::vector<std::string>{} : result.error().messages();
}

TEST_F(TranscriptionJobWhisperTest, PrepareModelLoadsEachModelOnce) {
    const std::string copy = dir_ + "/model.bin";
    {
        std::ifstream in(model_path(), std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
        write_file("model.bin", bytes);
    }
    expect_kind<JobResult::Prepared>(run(
        runtime_, Job{Job::PrepareModel{configuration(copy), testing_support::SILERO_TEST_MODEL}}));
    ASSERT_EQ(runtime_.whisperContexts.size(), 1u);
    ASSERT_EQ(runtime_.vadSessions.size(), 1u);
    whisper_context* loaded = runtime_.whisperContexts.at(copy).get();
    SpeechProbabilitySource* detector =
        runtime_.vadSessions.at(testing_support::SILERO_TEST_MODEL).get();

    // With the file gone, only the cached context can satisfy the second call.
    std::remove(copy.c_str());
    expect_kind<JobResult::Prepared>(run(
        runtime_, Job{Job::PrepareModel{configuration(copy), testing_support::SILERO_TEST_MODEL}}));
    EXPECT_EQ(runtime_.whisperContexts.at(copy).get(), loaded);
    EXPECT_EQ(runtime_.vadSessions.at(testing_support::SILERO_TEST_MODEL).get(), detector);
}

TEST_F(TranscriptionJobWhisperTest, PathSpellingsAreNotNormalised) {
    const std::string model = model_path();
    // Inserts a dot directory, turning /dir/model into /dir/./model: the same file under another
    // string. The caches are keyed by the string, so the model is loaded twice, while the
    // unchanged detector path gives one session.
    const std::string respelled =
        model.substr(0, model.rfind('/')) + "/." + model.substr(model.rfind('/'));
    for (const std::string& path : {model, respelled}) {
        expect_kind<JobResult::Prepared>(
            run(runtime_,
                Job{Job::PrepareModel{configuration(path), testing_support::SILERO_TEST_MODEL}}));
    }
    EXPECT_EQ(runtime_.whisperContexts.size(), 2u);
    EXPECT_EQ(runtime_.vadSessions.size(), 1u);
}

TEST_F(TranscriptionJobWhisperTest, PrepareModelFailures) {
    const std::string missing = dir_ + "/missing.bin";
    // The explicit length of 10 keeps the NUL and what follows it: five letters, the NUL and four
    // characters of extension. Without it the string would end at the NUL.
    const std::string with_nul = std::string("model\0.bin", 10);
    // Opened without blocking: nobody ever writes this FIFO.
    const std::string fifo = dir_ + "/model.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Cut inside the vocabulary: the library would allocate until memory
    // runs out.
    auto whole = common::read_whole_file(model_path());
    ASSERT_TRUE(whole.ok());
    // Only the first 64380 bytes are written, the size that the expected message repeats. The file
    // exists and is regular, so the failure comes from checking its contents.
    const std::string cut = write_file("cut.bin", {whole->begin(), whole->begin() + 64380});
    struct Case {
        std::string model;
        std::optional<std::string> vad;
        std::vector<std::string> leading_messages;
        // How many whisper contexts remain after the failure: 1 for the cases where the whisper
        // model loads and the detector fails, 0 where the whisper model itself fails.
        size_t cached_contexts;
    };
    const std::vector<Case> cases = {
        {missing,
         testing_support::SILERO_TEST_MODEL,
         {"failed to load whisper model at " + missing, "No such file or directory (os error 2)"},
         0},
        {fifo,
         testing_support::SILERO_TEST_MODEL,
         {"failed to load whisper model at " + fifo, "not a regular file"},
         0},
        {dir_,
         testing_support::SILERO_TEST_MODEL,
         {"failed to load whisper model at " + dir_, "not a regular file"},
         0},
        {cut,
         testing_support::SILERO_TEST_MODEL,
         {"failed to load whisper model at " + cut,
          "the file ends inside token 0 of the vocabulary (the file has 64380 bytes)"},
         0},
        {with_nul,
         testing_support::SILERO_TEST_MODEL,
         {"failed to load whisper model at " + with_nul, "model path contains a null byte"},
         0},
        // The context loaded before the failure stays cached.
        {model_path(),
         std::nullopt,
         {"Silero ONNX VAD model is required for local STT speech chunking but was not found."},
         1},
        {model_path(),
         missing,
         {"failed to load Silero ONNX VAD model at " + missing,
          "failed to read Silero ONNX VAD model at " + missing},
         1},
    };
    for (const Case& c : cases) {
        // A new runtime per case, as a context cached by one case would otherwise be counted in
        // the next.
        TranscriptionRuntime fresh;
        const auto messages =
            messages_of(run(fresh, Job{Job::PrepareModel{configuration(c.model), c.vad}}));
        // Guards the iterator range below. Only the leading messages are compared, since the chain
        // may go on with a cause that the test does not pin.
        ASSERT_GE(messages.size(), c.leading_messages.size()) << c.leading_messages[0];
        EXPECT_EQ(std::vector<std::string>(
                      messages.begin(),
                      messages.begin() + static_cast<std::ptrdiff_t>(c.leading_messages.size())),
                  c.leading_messages);
        EXPECT_EQ(fresh.whisperContexts.size(), c.cached_contexts) << c.leading_messages[0];
        EXPECT_TRUE(fresh.vadSessions.empty());
    }
}

TEST_F(TranscriptionJobWhisperTest, ResetRuntimeEmptiesCachesAndTheSharedContext) {
    expect_kind<JobResult::Prepared>(
        run(runtime_, Job{Job::PrepareModel{configuration(), testing_support::SILERO_TEST_MODEL}}));
    // Set by hand so that clearing is visible; PrepareModel itself puts no text in the context.
    runtime_.promptContext = {"earlier text", 12.0};

    expect_kind<JobResult::Reset>(run(runtime_, Job{Job::ResetRuntime{}}));
    EXPECT_TRUE(runtime_.whisperContexts.empty());
    EXPECT_TRUE(runtime_.vadSessions.empty());
    EXPECT_EQ(runtime_.promptContext, RollingPromptContext{});

    // The next transcription loads the models again.
    std::vector<float> samples = jfk_samples();
    samples.resize(3 * 16000);
    expect_kind<JobResult::Segments>(
        run(runtime_, Job{Job::TranscribeChunk{samples, configuration(),
                                               testing_support::SILERO_TEST_MODEL, 16000.0, 0.0}}));
    EXPECT_EQ(runtime_.whisperContexts.size(), 1u);
    EXPECT_EQ(runtime_.vadSessions.size(), 1u);
}

TEST_F(TranscriptionJobWhisperTest, NoAudioOrNoSpeechNeedsNoWhisperModel) {
    // The path names no file, so an attempt to load the whisper model would fail the job.
    const TranscriptionConfiguration no_model = configuration(dir_ + "/no-such-model.bin");

    // Without samples the job succeeds even with no detector path, so neither model is needed and
    // vadSessions stays empty.
    auto empty = run(runtime_, Job{Job::TranscribeChunk{{}, no_model, std::nullopt, 16000.0, 0.0}});
    EXPECT_TRUE(expect_kind<JobResult::Segments>(empty).segments.empty());
    EXPECT_TRUE(runtime_.vadSessions.empty());

    // One second of zeros at 48 kHz. Unlike the empty chunk it does reach the detector, which is
    // why one session is cached afterwards while no whisper context is.
    const std::string silent =
        write_file("silent.wav", pcm16_wav(std::vector<int16_t>(48000, 0), 48000));
    auto file = run(
        runtime_,
        Job{Job::TranscribeFile{silent, no_model, testing_support::SILERO_TEST_MODEL, 0.0, false}});
    EXPECT_TRUE(expect_kind<JobResult::Segments>(file).segments.empty());
    EXPECT_TRUE(runtime_.whisperContexts.empty());
    EXPECT_EQ(runtime_.vadSessions.size(), 1u);
}

TEST_F(TranscriptionJobWhisperTest, InputFailures) {
    const std::string missing = dir_ + "/missing.wav";
    const std::string not_wav = write_file("not.wav", {'n', 'o', 't', ' ', 'w', 'a', 'v', 'e'});
    const std::string fifo = dir_ + "/fifo.wav";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A small file, 300000 bytes of samples, whose header declares 1 Hz: 150000 s of audio, or 2.4
    // billion samples at 16 kHz. The length is refused from the header, hence the format message
    // rather than the read one.
    const std::string slow = write_file("slow.wav", pcm16_wav(std::vector<int16_t>(150000, 0), 1));
    const TranscriptionConfiguration c = configuration();
    // SCRIPTED_VAD has no detector behind it in this test; each job must fail before one is asked
    // for. The sample rates 0, -16000 and NaN all fail the same check for a value above zero.
    const std::vector<std::pair<Job, std::vector<std::string>>> cases = {
        {Job{Job::TranscribeFile{missing, c, SCRIPTED_VAD, 0.0, false}},
         {"failed to read WAV file at " + missing, "No such file or directory (os error 2)"}},
        {Job{Job::TranscribeFile{not_wav, c, SCRIPTED_VAD, 0.0, false}},
         {"unsupported WAV format for local STT", "expected RIFF/WAVE data"}},
        {Job{Job::TranscribeChunk{{0.5f}, c, SCRIPTED_VAD, 0.0, 0.0}}, {"invalid sample rate"}},
        {Job{Job::TranscribeChunk{{0.5f}, c, SCRIPTED_VAD, -16000.0, 0.0}},
         {"invalid sample rate"}},
        {Job{Job::TranscribeChunk{
             {0.5f}, c, SCRIPTED_VAD, std::numeric_limits<double>::quiet_NaN(), 0.0}},
         {"invalid sample rate"}},
        // Refused before resampling: 64 GB at 16 kHz.
        {Job{Job::TranscribeChunk{std::vector<float>(1'000'000, 0.0f), c, SCRIPTED_VAD, 1.0, 0.0}},
         {"audio of 1000000 samples at 1 Hz is too long to resample to 16 kHz"}},
        // Neither waits on a writer nor reads without end.
        {Job{Job::TranscribeFile{fifo, c, SCRIPTED_VAD, 0.0, false}},
         {"failed to read WAV file at " + fifo, "not a regular file"}},
        {Job{Job::TranscribeFile{"/dev/zero", c, SCRIPTED_VAD, 0.0, false}},
         {"failed to read WAV file at /dev/zero", "not a regular file"}},
        {Job{Job::TranscribeFile{slow, c, SCRIPTED_VAD, 0.0, false}},
         {"unsupported WAV format for local STT",
          "WAV audio of 150000 frames at 1 Hz is too long to resample to 16 kHz"}},
    };
    for (const auto& [job, expected] : cases) {
        EXPECT_EQ(messages_of(run(runtime_, job)), expected);
    }
}

TEST_F(TranscriptionJobWhisperTest, ChunkRateIsRoundedBeforeResampling) {
    ScriptedSpeechDetector& detector = script_speech(1, 0);  // never speech
    // 441000 samples are 10 s at 44100 Hz, nominally 160000 at 16 kHz; at 44099 Hz they would make
    // about 160003.6. The value 0.5 keeps the audio distinct from zeros.
    const std::vector<float> samples(441000, 0.5f);
    expect_kind<JobResult::Segments>(run(
        runtime_, Job{Job::TranscribeChunk{samples, configuration(), SCRIPTED_VAD, 44099.6, 0.0}}));

    // Counts the non-zero samples the detector was given, so zeros that fill up a window do not
    // add to the length being compared.
    size_t scored = 0;
    for (const auto& window : detector.windows) {
        scored += static_cast<size_t>(
            std::count_if(window.begin(), window.end(), [](float s) { return s != 0.0f; }));
    }
    EXPECT_EQ(scored, resample_to_16k(samples, 44100).size());
    EXPECT_NE(scored, resample_to_16k(samples, 44099).size());
}

TEST_F(TranscriptionJobWhisperTest, PreviewFlagDependsOnTheJobKind) {
    const std::vector<float> speech = [] {
        std::vector<float> s = jfk_samples();
        s.resize(3 * 16000);
        return s;
    }();
    const std::string wav = [&] {
        std::vector<int16_t> pcm;
        for (float s : speech) pcm.push_back(static_cast<int16_t>(std::lround(s * 32767.0f)));
        return write_file("speech.wav", pcm16_wav(pcm, 16000));
    }();
    // A set of the distinct flags: comparing it with a set of one value shows that there is at
    // least one segment and that every segment carries that flag.
    const auto flags = [](const std::vector<TranscriptionSegment>& segments) {
        std::set<bool> seen;
        for (const auto& segment : segments) seen.insert(segment.isPreview);
        return seen;
    };

    script_speech(10, 70);
    auto chunk = run(
        runtime_, Job{Job::TranscribeChunk{speech, configuration(), SCRIPTED_VAD, 16000.0, 0.0}});
    EXPECT_EQ(flags(expect_kind<JobResult::Segments>(chunk).segments), std::set<bool>{true});

    // A file job passes its own isPreview on, so both values are tried; chunk jobs have the flag
    // fixed by their kind.
    for (bool is_preview : {false, true}) {
        script_speech(10, 70);
        auto file =
            run(runtime_,
                Job{Job::TranscribeFile{wav, configuration(), SCRIPTED_VAD, 0.0, is_preview}});
        EXPECT_EQ(flags(expect_kind<JobResult::Segments>(file).segments),
                  std::set<bool>{is_preview});
    }

    script_speech(10, 70);
    // previewOnly is true here and the flags are still expected to be false, because the field
    // chooses the prompt context and not the mark on the segments.
    auto streamed = run(runtime_, streaming_chunk(speech, 0.0, true));
    const auto& result = expect_kind<JobResult::StreamingSegments>(streamed);
    EXPECT_EQ(result.sessionID, "session");
    EXPECT_EQ(result.chunkID, "session:chunk:0");
    EXPECT_EQ(flags(result.segments), std::set<bool>{false});
}

TEST_F(TranscriptionJobWhisperTest, StreamingChunksShareTheContextUnlessPreviewOnly) {
    std::vector<float> speech = jfk_samples();
    speech.resize(3 * 16000);
    // One piece: windows 10 to 70 padded by 3200 samples, 0.12 s to 2.44 s.
    const double piece_end = 40.0 + (71 * 512 + 3200) / 16000.0;

    script_speech(10, 70);
    auto first = run(runtime_, streaming_chunk(speech, 40.0, false));
    ASSERT_FALSE(expect_kind<JobResult::StreamingSegments>(first).segments.empty());
    // A copy, not a reference, so that the later jobs can be checked against the state the first
    // one left.
    const RollingPromptContext shared = runtime_.promptContext;
    EXPECT_FALSE(shared.text.empty());
    // The end is that of the padded piece, not of the 3 s chunk, which would be 43.0.
    EXPECT_DOUBLE_EQ(shared.endSeconds, piece_end);

    // A preview sees a context of its own and leaves the shared one alone;
    // so does a file job.
    script_speech(10, 70);
    expect_kind<JobResult::StreamingSegments>(run(runtime_, streaming_chunk(speech, 43.0, true)));
    script_speech(10, 70);
    expect_kind<JobResult::Segments>(
        run(runtime_, Job{Job::TranscribeChunk{speech,
                                               [&] {
                                                   auto c = configuration();
                                                   c.previewOnly = true;
                                                   return c;
                                               }(),
                                               SCRIPTED_VAD, 16000.0, 43.0}}));
    EXPECT_EQ(runtime_.promptContext, shared);

    script_speech(10, 70);
    expect_kind<JobResult::StreamingSegments>(run(runtime_, streaming_chunk(speech, 43.0, false)));
    EXPECT_DOUBLE_EQ(runtime_.promptContext.endSeconds, piece_end + 3.0);
}

TEST_F(TranscriptionJobWhisperTest, NulInAFixedLanguageFailsAfterTheContextIsCached) {
    std::vector<float> speech = jfk_samples();
    speech.resize(3 * 16000);
    // Speech must be found for the job to get as far as the language: without it no whisper
    // context is loaded.
    script_speech(10, 70);
    TranscriptionConfiguration c = configuration();
    c.language = std::string("e\0n", 3);
    EXPECT_EQ(messages_of(
                  run(runtime_, Job{Job::TranscribeChunk{speech, c, SCRIPTED_VAD, 16000.0, 0.0}})),
              std::vector<std::string>{"language contains a null byte"});
    EXPECT_EQ(runtime_.whisperContexts.size(), 1u);
}

TEST_F(TranscriptionJobWhisperTest, TranscribesASpeechFileEndToEnd) {
    TranscriptionConfiguration c = configuration();
    c.initialPrompt = std::string("meeting\0 notes", 14);  // NUL bytes are dropped, not refused
    auto result =
        run(runtime_, Job{Job::TranscribeFile{testing_support::JFK_WAV, c,
                                              testing_support::SILERO_TEST_MODEL, 100.0, false}});
    const auto& segments = expect_kind<JobResult::Segments>(result).segments;
    ASSERT_FALSE(segments.empty());

    // Duplicate IDs would collapse in the set, making it smaller than the list of segments.
    std::set<std::string> ids;
    for (const TranscriptionSegment& segment : segments) {
        EXPECT_TRUE(common::is_uuid_v4_text(segment.id)) << segment.id;
        ids.insert(segment.id);
        EXPECT_FALSE(segment.text.empty());
        EXPECT_NE(segment.text.front(), ' ');
        EXPECT_NE(segment.text.back(), ' ');
        // The offset of 100 s given to the job shifts each segment, so no start may lie before it.
        EXPECT_GE(segment.startTimeSeconds, 100.0);
        EXPECT_LE(segment.startTimeSeconds, segment.endTimeSeconds);
        EXPECT_FALSE(segment.isPreview);
    }
    EXPECT_EQ(ids.size(), segments.size());
    // A file job keeps its context to itself.
    EXPECT_EQ(runtime_.promptContext, RollingPromptContext{});
}

}  // namespace
}  // namespace quorvel::stt

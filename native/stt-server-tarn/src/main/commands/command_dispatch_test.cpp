/*
 * Checks handle_request from the outside: a test builds a request, runs it against a real
 * BackendState with fake work, then inspects the returned envelopes, the state and the calls the
 * fake recorded. The fixture puts model files on disk and supplies a detector loader, so the disk
 * checks pass unless a test spoils a path. Failures go through a table whose rows change the
 * request or the state before the call and name the exact error code and text. The other tests
 * look at single commands and at the state they leave behind for the next one.
 */
#include "main/commands/command_dispatch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <new>

#include "main/sessions/session_test_support.h"
#include "quorvel/common/testing/scratch_directory.h"

namespace quorvel::stt {
namespace {

namespace fs = std::filesystem;
using testing_support::FakeBackendWork;
using testing_support::segment_with_text;

// A server state whose model files exist, and a detector loader that needs no
// model: sessions get a detector that hears silence.
class DispatchTest : public common::testing_support::ScratchDirectoryTest {
public:
    // One byte is enough for each model file, because the disk checks ask only whether a path
    // exists. The base class SetUp is not called from here, so dir_ has to be usable by the time
    // this runs.
    void SetUp() override {
        model_ = (dir_ / "model.bin").string();
        silero_ = (dir_ / "silero.onnx").string();
        std::ofstream(model_) << "x";
        std::ofstream(silero_) << "x";
        // The loader captures this, so the fixture must stay at the same address for as long as
        // state_ may call it.
        state_ = new_backend_state(silero_, [this](const std::string& path) {
            loaded_paths_.push_back(path);
            common::Result<std::unique_ptr<SpeechProbabilitySource>> loaded =
                std::unique_ptr<SpeechProbabilitySource>(
                    std::make_unique<testing_support::ScriptedProbabilitySource>(
                        std::deque<common::Result<float>>{}, 0.1f));
            // The flag is read at each call, not when the loader is built, so a test can let one
            // session load its detector and make the next one fail.
            if (fail_load_)
                return common::Result<std::unique_ptr<SpeechProbabilitySource>>(
                    common::Error("cannot load"));
            return loaded;
        });
    }

    // Yields a configuration that passes the disk checks. Tests vary the identifier to see which
    // configuration a command picked, while the path stays the same.
    TranscriptionConfiguration configuration(std::string identifier = "base") {
        TranscriptionConfiguration c;
        c.modelIdentifier = std::move(identifier);
        c.modelPath = model_;
        return c;
    }

    RequestEnvelope request(std::string command) {
        RequestEnvelope r;
        // Dispatch accepts version 4 and refuses others, so a request from here passes the first
        // check.
        r.version = 4;
        // The counter gives each request of a fixture its own id (req-1, req-2), so an answer
        // carrying the wrong request's id shows up in a comparison.
        r.id = "req-" + std::to_string(++request_number_);
        r.command = std::move(command);
        return r;
    }

    std::vector<ResponseEnvelope> handle(const RequestEnvelope& r) {
        return handle_request(state_, work_, r);
    }

    // Goes through the real start_session command, so it also replaces the prepared configuration
    // with "session-model". The assertion leaves only this helper on failure; the calling test
    // runs on.
    void start(const std::string& session_id) {
        auto r = request("start_session");
        r.sessionID = session_id;
        r.configuration = configuration("session-model");
        ASSERT_TRUE(handle(r).front().success);
    }

    std::string model_;
    std::string silero_;
    // Tests read and change the state directly, between commands, to set up situations that would
    // take many requests to reach.
    BackendState state_;
    FakeBackendWork work_;
    std::vector<std::string> loaded_paths_;
    bool fail_load_ = false;
    int request_number_ = 0;
};

// One row of the failure table. The arrange step runs on a fresh fixture and a valid request for
// the command, and code and message are compared in full with the answer.
struct FailureCase {
    const char* name;
    // Takes the fixture as well as the request, because some failures depend on an active session
    // or on a fake that is told to fail.
    std::function<void(DispatchTest&, RequestEnvelope&)> arrange;
    std::string command;
    std::string code;
    std::string message;
};

// The table's cases arrange a DispatchTest fixture of their own.
class DispatchFailureTable : public ::testing::TestWithParam<FailureCase> {
protected:
    // GoogleTest leaves TestBody pure virtual, so the empty override is what lets a test create
    // the fixture as a plain local object.
    struct Fixture : DispatchTest {
        void TestBody() override {}
    };
};

// Runs one table row and checks that a failure gives exactly two envelopes, the error response and
// then an error event that repeats the same error, session id and runtime state.
TEST_P(DispatchFailureTable, AnswersTheErrorThenAnErrorEvent) {
    const FailureCase& c = GetParam();
    Fixture f;
    // GoogleTest calls SetUp just for the tests it runs itself, so this fixture needs the call by
    // hand before any request is made.
    f.SetUp();
    RequestEnvelope r = f.request(c.command);
    // The request is built before the row's changes. A row that starts a session sends a second
    // request, so r keeps req-1 while the start uses req-2, and the id checks below can tell them
    // apart.
    c.arrange(f, r);

    auto envelopes = f.handle(r);

    ASSERT_EQ(envelopes.size(), 2u);
    const ResponseEnvelope& response = envelopes[0];
    EXPECT_EQ(response.id, r.id);
    EXPECT_FALSE(response.success);
    ASSERT_TRUE(response.error);
    EXPECT_EQ(response.error->code, c.code);
    EXPECT_EQ(response.error->message, c.message);
    // A failed response has no segment list at all, which differs from a successful one with an
    // empty list.
    EXPECT_FALSE(response.segments);

    const ResponseEnvelope& event = envelopes[1];
    EXPECT_EQ(event.id, r.id);
    // The event envelope counts as successful even though the command failed; the failure is
    // carried by the event type and its error.
    EXPECT_TRUE(event.success);
    ASSERT_TRUE(event.event);
    EXPECT_EQ(event.event->eventType, SttEventType::Error);
    // Both sides are optional, so a request without a session id must give an event without one.
    EXPECT_EQ(event.event->sessionID, r.sessionID);
    EXPECT_EQ(event.event->error, response.error);
    EXPECT_EQ(event.runtimeState, response.runtimeState);
}

// 160 samples at 16000 Hz are 10 ms of silence, enough to pass the checks for samples and a rate.
void with_samples(RequestEnvelope& r) {
    r.pcmSamples = std::vector<float>(160, 0.0f);
    r.sampleRate = 16000.0;
}

// For rows where the bare command already fails, because it is unknown or lacks its first required
// field.
const auto NOTHING = [](DispatchTest&, RequestEnvelope&) {};
const auto CONFIGURED = [](DispatchTest& f, RequestEnvelope& r) {
    r.configuration = f.configuration();
};
const auto CONFIGURED_SAMPLES = [](DispatchTest& f, RequestEnvelope& r) {
    r.configuration = f.configuration();
    with_samples(r);
};
// A session "live" is active and the request names another one; the request's
// model is missing too, which must not be reported first.
const auto FOREIGN_SESSION = [](DispatchTest& f, RequestEnvelope& r) {
    // The session has to exist first: with no active session, any session id passes the mismatch
    // check.
    f.start("live");
    r.sessionID = "other";
    r.configuration = f.configuration();
    r.configuration->modelPath = "/no/such/model.bin";
    // File path and samples are both filled in, so one arrange step serves the file command and
    // the two sample commands without tripping their missing-field checks.
    r.filePath = "/a.wav";
    with_samples(r);
};

// The rows also fix the order of checks. A start_session with neither field reports the
// configuration, not the session id, and a sample command with neither reports the configuration
// before the samples. Each name becomes part of the test's name, so it must be unique and use only
// letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Table, DispatchFailureTable,
    ::testing::Values(
        FailureCase{"WrongVersion", [](DispatchTest&, RequestEnvelope& r) { r.version = 3; },
                    "health", "unsupported_protocol_version",
                    "Expected protocol version 4, got 3."},
        FailureCase{"NegativeVersion", [](DispatchTest&, RequestEnvelope& r) { r.version = -1; },
                    "shutdown", "unsupported_protocol_version",
                    "Expected protocol version 4, got -1."},
        FailureCase{"CapitalisedCommand", NOTHING, "Health", "invalid_request",
                    "Unknown command: Health"},
        FailureCase{"EmptyCommand", NOTHING, "", "invalid_request", "Unknown command: "},
        FailureCase{"PrepareWithoutConfiguration", NOTHING, "prepare_model", "invalid_request",
                    "prepare_model requires a transcription configuration."},
        FailureCase{"StartWithNothing", NOTHING, "start_session", "invalid_request",
                    "start_session requires a transcription configuration."},
        FailureCase{"StartWithoutSessionId", CONFIGURED, "start_session", "invalid_request",
                    "start_session requires a session id."},
        FailureCase{"FileWithoutConfiguration", NOTHING, "transcribe_file", "invalid_request",
                    "transcribe_file requires a transcription configuration."},
        FailureCase{"FileWithoutPath", CONFIGURED, "transcribe_file", "invalid_request",
                    "transcribe_file requires a file path."},
        FailureCase{"ChunkWithoutConfiguration", NOTHING, "transcribe_chunk", "invalid_request",
                    "transcribe_chunk requires a transcription configuration."},
        FailureCase{"PushWithoutConfiguration", NOTHING, "push_audio_chunk", "invalid_request",
                    "push_audio_chunk requires a transcription configuration."},
        FailureCase{"ChunkWithoutSamples", CONFIGURED, "transcribe_chunk", "invalid_request",
                    "transcribe_chunk requires PCM samples."},
        FailureCase{"PushWithoutSamples", CONFIGURED, "push_audio_chunk", "invalid_request",
                    "push_audio_chunk requires PCM samples."},
        FailureCase{"ChunkWithoutRate",
                    [](DispatchTest& f, RequestEnvelope& r) {
                        // Starts from a complete request and removes just the rate, so no earlier
                        // check can be the one that fails.
                        CONFIGURED_SAMPLES(f, r);
                        r.sampleRate.reset();
                    },
                    "transcribe_chunk", "invalid_request",
                    "transcribe_chunk requires a sample rate."},
        FailureCase{"PushWithoutRate",
                    [](DispatchTest& f, RequestEnvelope& r) {
                        // The same removal for a push; the two commands share the rule, but the
                        // message names the command that was sent.
                        CONFIGURED_SAMPLES(f, r);
                        r.sampleRate.reset();
                    },
                    "push_audio_chunk", "invalid_request",
                    "push_audio_chunk requires a sample rate."},
        FailureCase{"FinalizeWithoutSessionId", NOTHING, "finalize_session", "invalid_request",
                    "finalize_session requires a session id."},
        FailureCase{"FileForAnotherSession", FOREIGN_SESSION, "transcribe_file", "session_mismatch",
                    "Received transcription work for an inactive session."},
        FailureCase{"ChunkForAnotherSession", FOREIGN_SESSION, "transcribe_chunk",
                    "session_mismatch", "Received transcription work for an inactive session."},
        FailureCase{"PushForAnotherSession", FOREIGN_SESSION, "push_audio_chunk",
                    "session_mismatch", "Received transcription work for an inactive session."},
        FailureCase{"PrepareWithMissingModel",
                    [](DispatchTest& f, RequestEnvelope& r) {
                        // The configuration itself is present, so this gets past the
                        // invalid_request checks and fails on the disk check, which answers
                        // runtime_error.
                        CONFIGURED(f, r);
                        r.configuration->modelPath = "/no/such/model.bin";
                    },
                    "prepare_model", "runtime_error",
                    "The selected local STT model is missing from disk at `/no/such/model.bin`."},
        FailureCase{
            "PrepareWithBothModelsMissing",
            [](DispatchTest& f, RequestEnvelope& r) {
                CONFIGURED(f, r);
                r.configuration->modelPath = "/no/such/model.bin";
                // With both paths bad, the two issues arrive as one message, the selected model
                // first, joined by a space.
                f.state_.sileroModelPath = "/no/silero.onnx";
            },
            "prepare_model", "runtime_error",
            "The selected local STT model is missing from disk at `/no/such/model.bin`. "
            "The required Silero ONNX VAD model is missing from disk at `/no/silero.onnx`."},
        FailureCase{"StartWithoutModelPath",
                    [](DispatchTest& f, RequestEnvelope& r) {
                        CONFIGURED(f, r);
                        // An empty path counts as no model selected, not as a file missing from
                        // disk, so the message shows no path.
                        r.configuration->modelPath = "";
                        // Without a session id the request would be refused earlier, with
                        // invalid_request.
                        r.sessionID = "s";
                    },
                    "start_session", "runtime_error", "No managed local STT model is selected."},
        FailureCase{"PrepareWorkFails",
                    [](DispatchTest& f, RequestEnvelope& r) {
                        CONFIGURED(f, r);
                        // Context added to an error is put in front of its cause, separated by a
                        // colon, and the joined text reaches the client unchanged.
                        f.work_.prepare_failure =
                            common::Error("whisper.cpp returned a null context")
                                .context("failed to load whisper model at m");
                    },
                    "prepare_model", "runtime_error",
                    "failed to load whisper model at m: whisper.cpp returned a null context"},
        FailureCase{"ChunkWorkFails",
                    [](DispatchTest& f, RequestEnvelope& r) {
                        CONFIGURED_SAMPLES(f, r);
                        // An error from the work step becomes runtime_error with its text kept as
                        // it is.
                        f.work_.work_failure = common::Error("invalid sample rate");
                    },
                    "transcribe_chunk", "runtime_error", "invalid sample rate"},
        FailureCase{"PushWithoutSession", CONFIGURED_SAMPLES, "push_audio_chunk", "runtime_error",
                    "push_audio_chunk requires an active session."},
        FailureCase{"PushWithBadRate",
                    [](DispatchTest& f, RequestEnvelope& r) {
                        CONFIGURED_SAMPLES(f, r);
                        // Zero is a present value, so the check for a missing rate passes. No
                        // session is active here either, yet the rate is what gets reported, so a
                        // push looks at the rate before the session.
                        r.sampleRate = 0.0;
                    },
                    "push_audio_chunk", "runtime_error", "invalid sample rate"},
        FailureCase{"FinalizeAnotherSession",
                    [](DispatchTest& f, RequestEnvelope& r) {
                        // An active session with another id is the case under test; the session is
                        // left running under "live".
                        f.start("live");
                        r.sessionID = "other";
                    },
                    "finalize_session", "session_mismatch",
                    "Cannot finalize a session that is not active."},
        FailureCase{"FinalizeWaitFails",
                    [](DispatchTest& f, RequestEnvelope& r) {
                        f.start("live");
                        // The started job stays unfinished, so finalize has to wait for it, and
                        // the fake's wait then fails.
                        f.work_.complete_on_start = false;
                        // Leftover audio gives finalize a job to start; with an empty buffer there
                        // would be nothing to wait for.
                        f.state_.activeSession->buffer.assign(100, 0.0f);
                        // The id matches, so the mismatch code in this row comes from the failed
                        // wait, which shares it with a wrong session id.
                        r.sessionID = "live";
                    },
                    "finalize_session", "session_mismatch", "nothing left to wait for"}),
    [](const auto& info) { return std::string(info.param.name); });

// Work that cannot get the memory a file needs.
class OutOfMemoryWork : public FakeBackendWork {
public:
    // Throws instead of returning an error Result, so it tests the path where an exception leaves
    // the work step.
    common::Result<std::vector<TranscriptionSegment>> transcribe_file(
        const std::string&, const TranscriptionConfiguration&, bool, double) override {
        throw std::bad_alloc();
    }
};

// An allocation failure inside the work must not escape handle_request. It becomes an ordinary
// runtime_error answer with a fixed text and its error event.
TEST_F(DispatchTest, AFailedAllocationIsTheRequestsErrorAndTheNextRequestIsServed) {
    OutOfMemoryWork work;
    RequestEnvelope file = request("transcribe_file");
    file.configuration = configuration();
    file.filePath = "long.wav";
    const std::vector<ResponseEnvelope> failed = handle_request(state_, work, file);
    ASSERT_EQ(failed.size(), 2u);
    ASSERT_TRUE(failed[0].error);
    EXPECT_EQ(failed[0].error->code, "runtime_error");
    EXPECT_EQ(failed[0].error->message, "not enough memory for this request");
    // Uses the same state and work as the failed request, to show that the backend can still
    // answer.
    EXPECT_TRUE(handle_request(state_, work, request("health")).front().success);
}

// Missing models make health report the backend as unavailable, but the command itself still
// succeeds, and neither command produces events.
TEST_F(DispatchTest, ShutdownAndHealthNeverFail) {
    auto shutdown = handle(request("shutdown"));
    ASSERT_EQ(shutdown.size(), 1u);
    EXPECT_TRUE(shutdown[0].success);
    // Nothing was prepared or started, so the runtime state is the default one.
    EXPECT_EQ(shutdown[0].runtimeState, RuntimeState{});

    // An absent Silero path gives the message without a path, unlike a path that points to
    // nothing.
    state_.sileroModelPath.reset();
    auto health = handle(request("health"));
    ASSERT_EQ(health.size(), 1u);
    ASSERT_TRUE(health[0].success);
    ASSERT_TRUE(health[0].health);
    EXPECT_FALSE(health[0].health->backendAvailable);
    EXPECT_EQ(
        health[0].health->issues,
        (std::vector<std::string>{"No managed local STT model is selected.",
                                  "The required Silero ONNX VAD model is missing from disk."}));
}

// A health request without a configuration is judged by the prepared one; a request that brings
// its own is judged by that.
TEST_F(DispatchTest, HealthFallsBackToThePreparedConfiguration) {
    state_.preparedConfiguration = configuration();
    auto health = handle(request("health"));
    EXPECT_TRUE(health[0].health->backendAvailable);

    auto r = request("health");
    r.configuration = configuration();
    r.configuration->modelPath = "/no/such/model.bin";
    EXPECT_FALSE(handle(r)[0].health->backendAvailable);
    // Asking about another model must not select it, so the prepared configuration is unchanged.
    EXPECT_EQ(state_.preparedConfiguration, configuration());
}

// Separates two kinds of failure: a refused disk check leaves the prepared model alone, while a
// failure in the work comes after the model was replaced.
TEST_F(DispatchTest, PreparedModelChangesOnlyOnceTheChecksPass) {
    auto r = request("prepare_model");
    r.configuration = configuration("first");
    ASSERT_TRUE(handle(r)[0].success);
    EXPECT_EQ(work_.prepared_configurations.size(), 1u);

    // Checks fail: the answer still shows the earlier model.
    r.configuration = configuration("missing");
    r.configuration->modelPath = "/no/such/model.bin";
    auto refused = handle(r);
    EXPECT_EQ(refused[0].runtimeState.preparedModelIdentifier, "first");
    // The count is still one, so the refused request did not reach the work step.
    EXPECT_EQ(work_.prepared_configurations.size(), 1u);

    // The work fails: the replacement stands.
    r.configuration = configuration("second");
    work_.prepare_failure = common::Error("boom");
    auto failed = handle(r);
    EXPECT_FALSE(failed[0].success);
    // The response and its event both show the state after the replacement, although the command
    // failed.
    EXPECT_EQ(failed[0].runtimeState.preparedModelIdentifier, "second");
    EXPECT_EQ(failed[1].runtimeState.preparedModelIdentifier, "second");
}

// Covers a first start, then a second start that replaces a session which still holds audio.
TEST_F(DispatchTest, StartSessionReplacesTheSessionAndLoadsItsDetector) {
    auto r = request("start_session");
    r.configuration = configuration();
    // An empty id is accepted because the check asks whether an id is present, not whether it has
    // text. Leaving it out is the refused case in the table.
    r.sessionID = "";
    auto started = handle(r);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_TRUE(started[0].success);
    EXPECT_EQ(started[0].runtimeState.activeSessionID, "");
    EXPECT_EQ(started[0].runtimeState.preparedModelIdentifier, "base");
    // The detector is loaded from the Silero path in the state, not from a path in the request.
    EXPECT_EQ(loaded_paths_, std::vector<std::string>{silero_});
    EXPECT_TRUE(state_.activeSession->vad);

    // A detector that cannot be loaded does not fail the start; the session simply runs without
    // one.
    fail_load_ = true;
    state_.activeSession->buffer.assign(10, 0.0f);
    r.sessionID = "second";
    ASSERT_TRUE(handle(r)[0].success);
    EXPECT_EQ(state_.activeSession->id, "second");
    // The ten samples of the earlier session must not leak into the new one.
    EXPECT_TRUE(state_.activeSession->buffer.empty());
    EXPECT_FALSE(state_.activeSession->vad);
}

// The same file request is sent as the sources change, and the fake's record shows which
// configuration reached the work.
TEST_F(DispatchTest, ConfigurationComesFromRequestThenSessionThenPrepared) {
    state_.preparedConfiguration = configuration("prepared");
    auto file = request("transcribe_file");
    file.filePath = "/a.wav";
    ASSERT_TRUE(handle(file)[0].success);
    EXPECT_EQ(work_.file_calls.back().configuration.modelIdentifier, "prepared");
    // Fields the request leaves out reach the work as false and 0.0.
    EXPECT_FALSE(work_.file_calls.back().isPreview);
    EXPECT_EQ(work_.file_calls.back().startSeconds, 0.0);

    start("s");
    ASSERT_TRUE(handle(file)[0].success);
    EXPECT_EQ(work_.file_calls.back().configuration.modelIdentifier, "session-model");

    file.configuration = configuration("own");
    file.isPreview = true;
    file.chunkStartTimeSeconds = 3.5;
    auto answered = handle(file);
    EXPECT_EQ(work_.file_calls.back().configuration.modelIdentifier, "own");
    EXPECT_TRUE(work_.file_calls.back().isPreview);
    EXPECT_EQ(work_.file_calls.back().startSeconds, 3.5);
    // A configuration sent with a transcription also becomes the prepared one.
    EXPECT_EQ(answered[0].runtimeState.preparedModelIdentifier, "own");
}

// The sample count is taken before any change of rate, and the events follow the segments one to
// one with progress last.
TEST_F(DispatchTest, TranscribeChunkCountsSamplesAsReceived) {
    start("s");
    TranscriptionSegment preview = segment_with_text("hi");
    preview.isPreview = true;
    // Two identical preview segments are enough here, because the test checks counts and the event
    // type.
    work_.work_segments = {preview, preview};
    auto r = request("transcribe_chunk");
    r.pcmSamples = std::vector<float>(48000, 0.0f);
    r.sampleRate = 48000.0;
    r.sessionID = "s";

    auto envelopes = handle(r);

    // One response, two segment events and one progress event make four, so progress is at index
    // 3.
    ASSERT_EQ(envelopes.size(), 4u);
    EXPECT_EQ(envelopes[0].segments->size(), 2u);
    EXPECT_EQ(work_.chunk_calls.back().sampleCount, 48000u);
    EXPECT_EQ(work_.chunk_calls.back().sampleRate, 48000.0);
    EXPECT_EQ(state_.activeSession->receivedSamples, 48000u);
    EXPECT_EQ(envelopes[1].event->eventType, SttEventType::PartialSegment);
    EXPECT_EQ(envelopes[1].event->segment, preview);
    EXPECT_EQ(envelopes[1].event->sessionID, "s");
    const SttProgress& progress = *envelopes[3].event->progress;
    EXPECT_EQ(progress.completedSegmentCount, 2u);
    // The 48000 samples count as 3.0 seconds, because session time is worked out from the sample
    // count at 16000 per second.
    EXPECT_EQ(progress.receivedSeconds, 3.0);
    // Processed time stays at zero, since this command completes no session chunk.
    EXPECT_EQ(progress.processedSeconds, 0.0);
    // Audio of transcribe_chunk never enters the session buffer.
    EXPECT_TRUE(state_.activeSession->buffer.empty());
}

// Without a detector, audio is cut by length alone. With chunks of 1.0 second, or 16000 samples,
// the first push of 8000 fills none; the second brings the total to 32000 and fills two.
TEST_F(DispatchTest, PushAnswersItsSegmentsWithProgress) {
    start("s");
    state_.activeSession->vad.reset();
    state_.activeSession->configuration.chunkDurationSeconds = 1.0;
    auto r = request("push_audio_chunk");
    r.pcmSamples = std::vector<float>(8000, 0.0f);
    r.sampleRate = 16000.0;

    auto quiet = handle(r);
    // An empty result is still a list in the response, but it brings no segment event and no
    // progress event.
    ASSERT_EQ(quiet.size(), 1u);
    ASSERT_TRUE(quiet[0].segments);
    EXPECT_TRUE(quiet[0].segments->empty());

    r.pcmSamples = std::vector<float>(24000, 0.0f);
    r.chunkStartTimeSeconds = 99.0;  // not used by a push
    auto envelopes = handle(r);
    ASSERT_EQ(envelopes.size(), 4u);
    EXPECT_EQ(envelopes[1].event->eventType, SttEventType::FinalSegment);
    EXPECT_EQ(envelopes[1].event->segment->chunkID, "s:chunk:0");
    EXPECT_EQ(envelopes[2].event->segment->chunkID, "s:chunk:1");
    // The second chunk starts at 1.0, counted from the session's own audio and not from the 99.0
    // in the request.
    EXPECT_EQ(work_.started_jobs[1].startSeconds, 1.0);
    EXPECT_FALSE(envelopes[1].event->sessionID);  // the request named none
    const SttProgress& progress = *envelopes[3].event->progress;
    // The segment count covers this push, while the chunk counts belong to the session.
    EXPECT_EQ(progress.completedSegmentCount, 2u);
    EXPECT_EQ(progress.completedChunkCount, 2u);
    EXPECT_EQ(progress.runningChunkCount, 0u);
    EXPECT_EQ(progress.queuedChunkCount, 0u);
    EXPECT_EQ(progress.processedSeconds, 2.0);
    EXPECT_EQ(progress.receivedSeconds, 2.0);
    // The session keeps its own configuration.
    EXPECT_EQ(work_.started_jobs[0].configuration.modelIdentifier, "session-model");
}

// The session is removed before the envelopes are built, so their runtime state shows no active
// session.
TEST_F(DispatchTest, FinalizeAnswersWithTheSessionGone) {
    start("s");
    // These 100 samples are too few for a chunk of their own, but finalize still transcribes them.
    state_.activeSession->buffer.assign(100, 0.0f);
    auto r = request("finalize_session");
    r.sessionID = "s";

    auto envelopes = handle(r);

    ASSERT_EQ(envelopes.size(), 4u);
    EXPECT_EQ(envelopes[0].segments->size(), 1u);
    EXPECT_EQ(envelopes[1].event->eventType, SttEventType::FinalSegment);
    EXPECT_EQ(envelopes[2].event->eventType, SttEventType::Progress);
    // With the session gone, progress keeps just the segment count from the response; chunk counts
    // are zero and both times are absent.
    EXPECT_EQ(envelopes[2].event->progress,
              (SttProgress{1, 0, 0, 0, 0, std::nullopt, std::nullopt}));
    EXPECT_EQ(envelopes[3].event->eventType, SttEventType::SessionFinished);
    // The id comes from the request, which is why it is still known once the session is gone.
    EXPECT_EQ(envelopes[3].event->sessionID, "s");
    for (const auto& envelope : envelopes) {
        EXPECT_EQ(envelope.runtimeState.activeSessionID, std::nullopt);
        EXPECT_TRUE(envelope.success);
    }

    // Nothing was buffered, so there are no segment or progress events, but the finished event is
    // still sent.
    start("t");
    r.sessionID = "t";
    auto empty = handle(r);
    ASSERT_EQ(empty.size(), 2u);
    EXPECT_TRUE(empty[0].segments->empty());
    EXPECT_EQ(empty[1].event->eventType, SttEventType::SessionFinished);
}

// A wrong or absent id still gets a success and a cancelled event, while the active session stays
// as it was.
TEST_F(DispatchTest, CancelAlwaysSucceedsAndDropsOnlyTheMatchingSession) {
    start("s");
    for (std::optional<std::string> id :
         {std::optional<std::string>("other"), std::optional<std::string>()}) {
        auto r = request("cancel_session");
        r.sessionID = id;
        auto envelopes = handle(r);
        ASSERT_EQ(envelopes.size(), 2u);
        EXPECT_TRUE(envelopes[0].success);
        EXPECT_EQ(envelopes[1].event->eventType, SttEventType::Cancelled);
        // The event repeats the id as it was asked for, even when no such session exists.
        EXPECT_EQ(envelopes[1].event->sessionID, id);
        EXPECT_EQ(state_.activeSession->id, "s");
    }
    auto r = request("cancel_session");
    r.sessionID = "s";
    auto cancelled = handle(r);
    EXPECT_FALSE(state_.activeSession);
    EXPECT_EQ(cancelled[0].runtimeState.activeSessionID, std::nullopt);
    // Cancelling drops the session but keeps its model as the prepared one.
    EXPECT_EQ(cancelled[0].runtimeState.preparedModelIdentifier, "session-model");
}

// Unlike a cancel, a reset clears the prepared model as well and also calls the work's own reset,
// once. It sends no events.
TEST_F(DispatchTest, ResetForgetsEverythingAndResetsTheRuntime) {
    start("s");
    auto envelopes = handle(request("reset_runtime"));
    ASSERT_EQ(envelopes.size(), 1u);
    EXPECT_TRUE(envelopes[0].success);
    EXPECT_EQ(envelopes[0].runtimeState, RuntimeState{});
    EXPECT_FALSE(state_.preparedConfiguration);
    EXPECT_FALSE(state_.activeSession);
    EXPECT_EQ(work_.reset_count, 1);
}

// The mismatch check compares ids only while a session is active, so the unknown id is accepted
// here.
TEST_F(DispatchTest, SessionIdWithoutActiveSessionPassesTheCheck) {
    auto r = request("transcribe_chunk");
    r.configuration = configuration();
    r.sessionID = "nobody";
    with_samples(r);
    EXPECT_TRUE(handle(r)[0].success);
}

}  // namespace
}  // namespace quorvel::stt

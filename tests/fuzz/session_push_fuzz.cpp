// The streaming session's push step under arbitrary sample counts, rates,
// chunk durations, detector probabilities and job outcomes. A scripted
// probability source stands in for the model and a fake StreamingWork for
// the backend; pushes are mixed with finished jobs, finalizes and new
// sessions. After each step the session's bookkeeping must still add up.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "main/audio/audio_bounds.h"
#include "main/audio/resampler.h"
#include "main/sessions/backend_state.h"
#include "main/sessions/session_chunker.h"
#include "main/sessions/session_finalize.h"
#include "main/sessions/session_push.h"
#include "main/sessions/streaming_session.h"
#include "main/sessions/streaming_work.h"
#include "main/voice_activity/speech_probability_source.h"

using namespace quorvel;

namespace {

// One push may grow the buffer by at most this many 16 kHz samples here; the
// push's own bound is far larger, so only pushes past that bound (which
// must be refused before anything is allocated) or within this one are
// tried.
constexpr double MAX_RESAMPLED = 1 << 18;

// Draws its scores from the same input as the step loop, so detector results and step choices
// share one byte budget. It holds only a reference, so the provider must outlive the session that
// owns this object.
class ScriptedProbabilities : public stt::SpeechProbabilitySource {
public:
    explicit ScriptedProbabilities(FuzzedDataProvider& input) : input_(input) {}

    // One byte decides each score: 255 fails the call, 254 succeeds with NaN, and 0 to 253 map
    // evenly onto 0.0 to 1.0, so 253 gives 1.0 and 127 about 0.502. Once the input is used up,
    // every window scores 0.0.
    common::Result<float> score_window(std::span<const float> window) override {
        FUZZ_CHECK(window.size() == 512);
        const uint8_t byte = input_.remaining_bytes() ? input_.ConsumeIntegral<uint8_t>() : 0;
        if (byte == 255) return common::Error("scripted detector failure");
        if (byte == 254) return std::numeric_limits<float>::quiet_NaN();
        return float(byte) / 253.0f;
    }
    // No score depends on an earlier window, so there is nothing to clear.
    void reset() override {}

private:
    FuzzedDataProvider& input_;
};

// Jobs finish when the input says so: at once, later, as failures, or never
// start at all.
class ScriptedWork : public stt::StreamingWork {
public:
    explicit ScriptedWork(FuzzedDataProvider& input) : input_(input) {}

    // Of the eight choices, one refuses the job, one fails it, two leave it running and four
    // finish it at once. With the input used up the choice is 0, so later starts are refused.
    common::Status start_streaming_job(stt::StreamingJob job) override {
        FUZZ_CHECK(!job.samples.empty());
        // Every job fits the worker's frame.
        FUZZ_CHECK(job.samples.size() <= stt::MAX_STREAMING_JOB_SAMPLES);
        FUZZ_CHECK(std::isfinite(job.startSeconds) && job.startSeconds >= 0.0);
        // Session IDs here are "s" plus a number, so this marker can only come from the rest of
        // the chunk ID. The ID and the configuration flag must agree on whether the job is a
        // preview.
        const bool preview = job.chunkID.find(":preview:") != std::string::npos;
        FUZZ_CHECK(preview == job.configuration.previewOnly);
        switch (input_.ConsumeIntegralInRange<int>(0, 7)) {
            case 0:
                // Returning here skips the record in started, so refused jobs never reach
                // check_chunk_numbers. A job that starts and then fails is recorded.
                return common::Error("scripted start failure");
            case 1:
                finished.emplace_back(job.sessionID, common::Error("scripted job failure"));
                break;
            case 2:
            case 3:
                // The outcome is fixed now, while the input is read; finish_running later only
                // moves it across.
                running.push_back(outcome_of(job));
                break;
            default:
                finished.push_back(outcome_of(job));
                break;
        }
        // Only the identity is kept: a long run would otherwise hold every sample.
        started.push_back({job.sessionID, job.chunkID});
        return common::Ok{};
    }

    // Hands over finished outcomes in order, each one once. Jobs in running stay there until
    // finish_running or a wait picks them up.
    std::vector<stt::StreamingOutcome> take_finished_streaming_results() override {
        std::vector<stt::StreamingOutcome> taken(std::make_move_iterator(finished.begin()),
                                                 std::make_move_iterator(finished.end()));
        finished.clear();
        return taken;
    }

    // Never blocks, as nothing runs in the background: it takes the oldest finished outcome,
    // otherwise completes the oldest running job on the spot. With both queues empty it returns an
    // error, so a caller cannot wait forever.
    common::Result<stt::StreamingOutcome> wait_for_streaming_result() override {
        // This must be a reference, so that pop_front removes the outcome from the real queue and
        // not from a copy.
        auto& source = !finished.empty() ? finished : running;
        if (source.empty()) return common::Error("nothing left to wait for");
        common::Result<stt::StreamingOutcome> next(std::move(source.front()));
        source.pop_front();
        return next;
    }

    void finish_running() {
        while (!running.empty()) {
            finished.push_back(std::move(running.front()));
            running.pop_front();
        }
    }

    struct StartedJob {
        std::string sessionID;
        std::string chunkID;
    };
    // Covers every session of the run and is never cleared, so readers have to filter by
    // sessionID.
    std::vector<StartedJob> started;
    std::deque<stt::StreamingOutcome> finished;
    std::deque<stt::StreamingOutcome> running;

private:
    // Builds zero to two identical segments, so duplicate IDs and times occur. The session, chunk,
    // event type and retry fields stay unset on purpose: check_segments can then tell that the
    // session code filled them in.
    stt::StreamingOutcome outcome_of(const stt::StreamingJob& job) {
        stt::StreamingResult result{job.sessionID, job.chunkID, {}};
        const int count = input_.ConsumeIntegralInRange<int>(0, 2);
        for (int i = 0; i < count; ++i) {
            stt::TranscriptionSegment segment;
            segment.id = "seg";
            segment.text = "words";
            segment.startTimeSeconds = job.startSeconds;
            segment.endTimeSeconds = job.startSeconds + 0.5;
            result.segments.push_back(segment);
        }
        return result;
    }

    FuzzedDataProvider& input_;
};

double pick_rate(FuzzedDataProvider& input) {
    static constexpr double RATES[] = {16000.0,
                                       48000.0,
                                       44100.0,
                                       8000.0,
                                       22050.0,
                                       1.0,
                                       0.5,
                                       0.4999,
                                       1.5,
                                       0.0,
                                       -16000.0,
                                       4294967295.5,
                                       1e12,
                                       std::numeric_limits<double>::infinity(),
                                       std::numeric_limits<double>::quiet_NaN(),
                                       std::numeric_limits<double>::denorm_min()};
    // The range includes one index past the table: 0 to 15 pick a listed rate, and 16 draws an
    // arbitrary finite double.
    const size_t index = input.ConsumeIntegralInRange<size_t>(0, std::size(RATES));
    if (index < std::size(RATES)) return RATES[index];
    return input.ConsumeFloatingPoint<double>();
}

double pick_duration(FuzzedDataProvider& input) {
    static constexpr double DURATIONS[] = {20.0,
                                           1.0,
                                           0.0,
                                           -3.0,
                                           0.75,
                                           2.5,
                                           1e300,
                                           std::numeric_limits<double>::quiet_NaN(),
                                           std::numeric_limits<double>::infinity()};
    // As in pick_rate, the extra index 9 means a drawn value instead of a listed one.
    const size_t index = input.ConsumeIntegralInRange<size_t>(0, std::size(DURATIONS));
    if (index < std::size(DURATIONS)) return DURATIONS[index];
    return input.ConsumeFloatingPoint<double>();
}

void start_session(stt::BackendState& state, FuzzedDataProvider& input, int number) {
    stt::TranscriptionConfiguration configuration;
    configuration.modelIdentifier = "m";
    configuration.modelPath = "/m.bin";
    configuration.emitPreviewSegments = input.ConsumeBool();
    configuration.chunkDurationSeconds = pick_duration(input);
    std::optional<stt::SessionVad> vad;
    if (input.ConsumeBool()) {
        vad.emplace();
        vad->silero = std::make_unique<ScriptedProbabilities>(input);
    }
    // Replaces any session still open without finalizing it. Its jobs may still sit in the work
    // queues, so later steps can meet outcomes of a session that is gone. A fresh number each time
    // keeps the IDs distinct.
    state.activeSession =
        stt::new_streaming_session("s" + std::to_string(number), configuration, std::move(vad));
}

// Chunk numbers of the jobs started for one session only grow.
void check_chunk_numbers(const ScriptedWork& work, const std::string& sessionID) {
    const std::string prefix = sessionID + ":chunk:";
    int64_t last = -1;
    for (const ScriptedWork::StartedJob& job : work.started) {
        // Jobs of other sessions, and jobs whose ID lacks the chunk prefix, take no part in the
        // ordering.
        if (job.sessionID != sessionID || job.chunkID.rfind(prefix, 0) != 0) continue;
        const int64_t number = std::stoll(job.chunkID.substr(prefix.size()));
        // Gaps pass but repeats do not: 0, 2, 3 is accepted, while 0, 0 fails.
        FUZZ_CHECK(number > last);
        last = number;
    }
}

// The stale flag lifts only the two comparisons with the buffer length; the window count and the
// sample total must hold after every step.
void check_session(const stt::StreamingSession& session, bool progress_may_be_stale) {
    if (session.vad) {
        const stt::SessionVad& vad = *session.vad;
        // Each analyzed window adds 512 samples and one probability, so three windows mean 1536
        // samples.
        FUZZ_CHECK(vad.analyzedSamples == 512 * vad.windowProbabilities.size());
        if (!progress_may_be_stale) {
            FUZZ_CHECK(vad.analyzedSamples <= session.buffer.size());
            FUZZ_CHECK(vad.lastPreviewBufferLength <= session.buffer.size());
        }
    }
    // Everything received is either still buffered or was cut off the front
    // and counted into the clock.
    const double accounted = session.processedSeconds * 16000.0 + double(session.buffer.size());
    const double received = double(session.receivedSamples);
    // For example, 48000 samples received with 1.0 second processed must leave 32000 buffered. The
    // relative part of the tolerance absorbs rounding in the clock as it grows, and the fixed part
    // covers totals near zero.
    FUZZ_CHECK(std::fabs(accounted - received) <= 1e-6 * received + 1e-3);
}

void check_segments(const std::vector<stt::TranscriptionSegment>& segments) {
    for (const stt::TranscriptionSegment& segment : segments) {
        // Presence comes first, because the next two checks dereference these optionals.
        FUZZ_CHECK(segment.sessionID && segment.chunkID && segment.eventType && segment.retryState);
        // The colon matters: without it, session "s1" would also match a chunk of "s10".
        FUZZ_CHECK(segment.chunkID->rfind(*segment.sessionID + ":", 0) == 0);
        FUZZ_CHECK(*segment.eventType == (segment.isPreview ? "partial_segment" : "final_segment"));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Declared before the state and the work, so it is destroyed after both; each of them can hold
    // a reference to it.
    FuzzedDataProvider input(data, size);
    stt::BackendState state = stt::new_backend_state(std::nullopt, nullptr);
    ScriptedWork work(input);
    int sessions = 0;
    start_session(state, input, sessions++);
    bool progress_may_be_stale = false;

    for (int step = 0; step < 64 && input.remaining_bytes() > 0; ++step) {
        // Three of the ten values finish jobs, finalize or start a session; the other seven push
        // audio.
        switch (input.ConsumeIntegralInRange<int>(0, 9)) {
            case 0:
                work.finish_running();
                break;
            case 1: {
                if (!state.activeSession) break;
                // A copy, because a successful finalize clears activeSession and would leave a
                // reference dangling.
                const std::string id = state.activeSession->id;
                auto finalized = stt::finalize_streaming_session(state, work, id);
                if (finalized.ok()) {
                    check_segments(*finalized);
                    FUZZ_CHECK(!state.activeSession);
                } else {
                    // After a failed finalize the voice-activity counters are not held to the
                    // buffer length until a push or a new session resets this flag.
                    progress_may_be_stale = true;
                }
                break;
            }
            case 2:
                start_session(state, input, sessions++);
                progress_may_be_stale = false;
                break;
            default: {
                const double rate = pick_rate(input);
                const size_t count = input.ConsumeIntegralInRange<size_t>(0, 40000);
                // The expected length at 16 kHz: 24000 samples at a source rate of 48000 give
                // 8000.
                const double resampled = double(count) / stt::resampler_source_rate(rate) * 16000.0;
                const bool over_bound =
                    resampled > double(stt::STT_MAX_REQUEST_RESAMPLED_SAMPLES) + 1.0;
                // Skips the range between the two limits, including lengths within one sample of
                // the push's own bound, where rounding could make the expected answer differ.
                if (resampled > MAX_RESAMPLED && !over_bound) break;
                const float level = float(input.ConsumeIntegralInRange<int>(-4, 4)) / 4.0f;
                std::vector<float> samples(count);
                // Alternates the sign at a constant level, starting with the negated one: level
                // 0.5 gives -0.5, 0.5, -0.5. Level 0 gives silence.
                for (size_t i = 0; i < count; ++i) samples[i] = (i % 2 ? level : -level);
                auto pushed = stt::push_session_audio(state, work, samples, rate);
                // This holds even when no session is open, so the push has to refuse bad rates and
                // lengths before it looks for one. A bad rate takes precedence over excess length.
                if (rate <= 0.0 || over_bound) {
                    FUZZ_CHECK(!pushed.ok());
                    const std::string message = pushed.error().chain_text();
                    FUZZ_CHECK(rate <= 0.0
                                   ? message == "invalid sample rate"
                                   : message.ends_with(" is too long to resample to 16 kHz"));
                    break;
                }
                if (pushed.ok()) check_segments(*pushed);
                // Applies to failed pushes too, so the buffer comparisons are enforced again from
                // this step on. A refused push left the switch earlier and keeps the flag as it
                // was.
                if (state.activeSession) progress_may_be_stale = false;
                break;
            }
        }
        // The breaks above leave only the switch, so these checks also follow skipped and refused
        // steps.
        if (state.activeSession) {
            check_session(*state.activeSession, progress_may_be_stale);
            check_chunk_numbers(work, state.activeSession->id);
        }
    }
    return 0;
}

#pragma once

// Test doubles for the streaming session and dispatch tests: a detector that
// plays back scripted probabilities and a backend whose work is recorded.

#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "main/commands/backend_work.h"
#include "main/sessions/backend_state.h"
#include "main/sessions/streaming_session.h"
#include "main/voice_activity/speech_probability_source.h"

namespace quorvel::stt::testing_support {

// Plays back one scripted outcome per window; `fallback` once the script is
// used up. Remembers the first sample of every window it scored.
class ScriptedProbabilitySource : public SpeechProbabilitySource {
public:
    explicit ScriptedProbabilitySource(std::deque<common::Result<float>> script,
                                       float fallback = 0.0f)
        : script_(std::move(script)), fallback_(fallback) {}

    common::Result<float> score_window(std::span<const float> window) override {
        if (window.size() != 512) return common::Error("window of the wrong length");
        if (script_.empty()) {
            scored_first_samples->push_back(window.front());
            return fallback_;
        }
        common::Result<float> next = std::move(script_.front());
        script_.pop_front();
        if (next.ok()) scored_first_samples->push_back(window.front());
        return next;
    }
    void reset() override {}

    // Shared so that a test can read it after the session has dropped the source.
    std::shared_ptr<std::vector<float>> scored_first_samples =
        std::make_shared<std::vector<float>>();

private:
    std::deque<common::Result<float>> script_;
    float fallback_;
};

inline std::deque<common::Result<float>> probabilities(const std::vector<float>& values) {
    std::deque<common::Result<float>> script;
    for (float value : values) script.emplace_back(value);
    return script;
}

// `count` copies of `value` appended to `into`.
inline void repeat(std::vector<float>& into, size_t count, float value) {
    into.insert(into.end(), count, value);
}

inline TranscriptionConfiguration test_configuration(std::string model_identifier = "tiny") {
    TranscriptionConfiguration configuration;
    configuration.modelIdentifier = std::move(model_identifier);
    configuration.modelPath = "/models/" + configuration.modelIdentifier + ".bin";
    return configuration;
}

// A session whose detector plays `script`; `scored`, when given, receives the
// detector's record of scored windows.
inline StreamingSession session_with_detector(std::deque<common::Result<float>> script,
                                              float fallback = 0.0f,
                                              std::shared_ptr<std::vector<float>>* scored = nullptr,
                                              std::string id = "s") {
    auto source = std::make_unique<ScriptedProbabilitySource>(std::move(script), fallback);
    if (scored) *scored = source->scored_first_samples;
    SessionVad vad;
    vad.silero = std::move(source);
    return new_streaming_session(std::move(id), test_configuration(), std::move(vad));
}

// Samples whose values are their own index, so a sample shows where it came from.
inline std::vector<float> counting_samples(size_t count, float first = 0.0f) {
    std::vector<float> samples(count);
    for (size_t i = 0; i < count; ++i) samples[i] = first + static_cast<float>(i);
    return samples;
}

inline TranscriptionSegment segment_with_text(std::string text) {
    TranscriptionSegment segment;
    segment.id = "seg-" + text;
    segment.text = std::move(text);
    segment.endTimeSeconds = 1.0;
    return segment;
}

// Records every work step. Streaming jobs complete at once with one segment
// each (like the in-process backend) unless `complete_on_start` is false; then
// tests hand out outcomes through `finished` or, for waits only, `late_results`.
class FakeBackendWork : public BackendWork {
public:
    common::Status prepare_model(const TranscriptionConfiguration& configuration) override {
        prepared_configurations.push_back(configuration);
        if (prepare_failure) return *prepare_failure;
        return common::Ok{};
    }

    void reset_runtime() override { ++reset_count; }

    common::Result<std::vector<TranscriptionSegment>> transcribe_file(
        const std::string& file_path, const TranscriptionConfiguration& configuration,
        bool is_preview, double start_seconds) override {
        file_calls.push_back({file_path, configuration, is_preview, start_seconds});
        if (work_failure) return *work_failure;
        return work_segments;
    }

    common::Result<std::vector<TranscriptionSegment>> transcribe_chunk(
        std::span<const float> samples, const TranscriptionConfiguration& configuration,
        double sample_rate, double start_seconds) override {
        chunk_calls.push_back({samples.size(), configuration, sample_rate, start_seconds});
        if (work_failure) return *work_failure;
        return work_segments;
    }

    common::Status start_streaming_job(StreamingJob job) override {
        if (start_failures_after && started_jobs.size() >= *start_failures_after) {
            return common::Error("worker pipe closed");
        }
        if (complete_on_start) {
            StreamingResult result{
                job.sessionID, job.chunkID, {segment_with_text("text of " + job.chunkID)}};
            finished.emplace_back(std::move(result));
        }
        started_jobs.push_back(std::move(job));
        return common::Ok{};
    }

    std::vector<StreamingOutcome> take_finished_streaming_results() override {
        std::vector<StreamingOutcome> taken(std::make_move_iterator(finished.begin()),
                                            std::make_move_iterator(finished.end()));
        finished.clear();
        return taken;
    }

    common::Result<StreamingOutcome> wait_for_streaming_result() override {
        ++wait_count;
        auto& source = !finished.empty() ? finished : late_results;
        if (source.empty()) return common::Error("nothing left to wait for");
        common::Result<StreamingOutcome> next(std::move(source.front()));
        source.pop_front();
        return next;
    }

    struct FileCall {
        std::string filePath;
        TranscriptionConfiguration configuration;
        bool isPreview;
        double startSeconds;
    };
    struct ChunkCall {
        size_t sampleCount;
        TranscriptionConfiguration configuration;
        double sampleRate;
        double startSeconds;
    };

    std::optional<common::Error> prepare_failure;
    std::optional<common::Error> work_failure;
    std::vector<TranscriptionSegment> work_segments;
    bool complete_on_start = true;
    std::optional<size_t> start_failures_after;

    std::vector<TranscriptionConfiguration> prepared_configurations;
    int reset_count = 0;
    std::vector<FileCall> file_calls;
    std::vector<ChunkCall> chunk_calls;
    std::vector<StreamingJob> started_jobs;
    std::deque<StreamingOutcome> finished;
    std::deque<StreamingOutcome> late_results;
    int wait_count = 0;
};

}  // namespace quorvel::stt::testing_support

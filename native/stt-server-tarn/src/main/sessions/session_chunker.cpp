#include "main/sessions/session_chunker.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "main/audio/sample_rate.h"
#include "main/voice_activity/silero_vad.h"

namespace quorvel::stt {
namespace {

struct CutChunk {
    std::vector<float> samples;
    bool has_speech = false;
};

bool is_speech(float p) { return p >= SPEECH_PROBABILITY_THRESHOLD; }

// Key whose signed order is the IEEE 754 total order of the float
// (-NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN).
int32_t total_order_key(float value) {
    auto bits = std::bit_cast<int32_t>(value);
    return bits ^ static_cast<int32_t>(static_cast<uint32_t>(bits >> 31) >> 1);
}

// The cut, as a count of windows from the front, for the probabilities held.
std::optional<uint64_t> decide_cut(const std::vector<float>& probabilities) {
    const uint64_t n = probabilities.size();
    if (std::none_of(probabilities.begin(), probabilities.end(), is_speech)) {
        if (n >= SILENT_FLUSH_WINDOWS) return n;
        return std::nullopt;
    }
    // NaN is neither silent nor speech: it ends the trailing run.
    uint64_t trailing_silent = 0;
    for (auto it = probabilities.rbegin();
         it != probabilities.rend() && *it < SPEECH_PROBABILITY_THRESHOLD; ++it) {
        ++trailing_silent;
    }
    if (trailing_silent >= MIN_TRAILING_SILENCE_WINDOWS && n >= MIN_SILENCE_CUT_WINDOWS) {
        return n - trailing_silent / 2;
    }
    if (n >= FORCED_CUT_WINDOWS) {
        uint64_t lowest = n - FORCED_CUT_LOOKBACK_WINDOWS;
        for (uint64_t i = lowest + 1; i < n; ++i) {
            if (total_order_key(probabilities[i]) < total_order_key(probabilities[lowest])) {
                lowest = i;
            }
        }
        return lowest + 1;
    }
    return std::nullopt;
}

}  // namespace

void chunk_session_audio(StreamingSession& session) {
    if (!session.vad) return;
    SessionVad& vad = *session.vad;
    std::vector<CutChunk> cut;
    bool detector_failed = false;
    // Cut samples are taken off the front once, after the loop; until then
    // the buffer logically starts at `front`.
    size_t front = 0;

    while (front + vad.analyzedSamples + VAD_WINDOW_SAMPLES <= session.buffer.size()) {
        auto window = std::span<const float>(session.buffer)
                          .subspan(front + vad.analyzedSamples, VAD_WINDOW_SAMPLES);
        auto probability = vad.silero->score_window(window);
        if (!probability.ok()) {
            detector_failed = true;
            break;
        }
        vad.windowProbabilities.push_back(*probability);
        vad.analyzedSamples += VAD_WINDOW_SAMPLES;

        auto windows = decide_cut(vad.windowProbabilities);
        if (!windows) continue;
        const auto c = static_cast<std::ptrdiff_t>(*windows);
        const size_t sample_count = *windows * VAD_WINDOW_SAMPLES;
        CutChunk chunk;
        chunk.has_speech = std::any_of(vad.windowProbabilities.begin(),
                                       vad.windowProbabilities.begin() + c, is_speech);
        const auto start = session.buffer.begin() + static_cast<std::ptrdiff_t>(front);
        chunk.samples.assign(start, start + static_cast<std::ptrdiff_t>(sample_count));
        vad.windowProbabilities.erase(vad.windowProbabilities.begin(),
                                      vad.windowProbabilities.begin() + c);
        front += sample_count;
        vad.analyzedSamples -= sample_count;
        vad.lastPreviewBufferLength = 0;
        cut.push_back(std::move(chunk));
    }
    session.buffer.erase(session.buffer.begin(),
                         session.buffer.begin() + static_cast<std::ptrdiff_t>(front));

    for (auto& chunk : cut) {
        if (chunk.has_speech) {
            enqueue_session_chunk(session, std::move(chunk.samples));
        } else {
            // Dropped silence still moves the clock and uses up its number.
            session.processedSeconds += session_seconds(chunk.samples.size());
            session.nextChunkNumber += 1;
        }
    }

    // The detector is given up for good; the scored samples stay buffered.
    if (detector_failed) session.vad.reset();
}

uint64_t fixed_chunk_length(double chunk_duration_seconds) {
    const double seconds =
        std::isnan(chunk_duration_seconds) ? 0.0 : std::max(chunk_duration_seconds, 0.0);
    const double samples = std::round(seconds * static_cast<double>(STT_SAMPLE_RATE));
    // 2^64 is exactly representable; anything from there up saturates.
    constexpr double LIMIT = 18446744073709551616.0;
    const uint64_t length =
        samples >= LIMIT ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(samples);
    return std::clamp(length, MIN_FIXED_CHUNK_SAMPLES, MAX_STREAMING_JOB_SAMPLES);
}

void cut_fixed_length_chunks(StreamingSession& session) {
    if (session.vad) return;
    const uint64_t length = fixed_chunk_length(session.configuration.chunkDurationSeconds);
    size_t front = 0;
    while (session.buffer.size() - front >= length) {
        const auto start = session.buffer.begin() + static_cast<std::ptrdiff_t>(front);
        enqueue_session_chunk(
            session, std::vector<float>(start, start + static_cast<std::ptrdiff_t>(length)));
        front += length;
    }
    session.buffer.erase(session.buffer.begin(),
                         session.buffer.begin() + static_cast<std::ptrdiff_t>(front));
}

void emit_preview_chunk(StreamingSession& session) {
    if (!session.configuration.emitPreviewSegments) return;
    // One preview in flight at most, and none in a push that cut a chunk.
    if (session.runningChunkCount != 0 || !session.queuedJobs.empty()) return;
    if (!session.vad) return;
    const SessionVad& vad = *session.vad;
    const bool heard_speech =
        std::any_of(vad.windowProbabilities.begin(), vad.windowProbabilities.end(),
                    [](float p) { return p >= SPEECH_PROBABILITY_THRESHOLD; });
    if (!heard_speech) return;
    const uint64_t length = session.buffer.size();
    if (length < PREVIEW_MIN_NEW_SAMPLES) return;
    if (length < vad.lastPreviewBufferLength + PREVIEW_MIN_NEW_SAMPLES) return;

    session.vad->lastPreviewBufferLength = length;
    StreamingJob job;
    job.sessionID = session.id;
    // Numbered after the chunk it anticipates, so a cut makes it stale.
    job.chunkID = session.id + ":preview:" + std::to_string(session.nextChunkNumber);
    job.configuration = session.configuration;
    job.configuration.previewOnly = true;
    job.samples = session.buffer;
    job.startSeconds = session.processedSeconds;
    session.queuedJobs.push_back(std::move(job));
}

}  // namespace quorvel::stt

#include "lib/final_transcript/saved_track_transcription.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "lib/audio/track_sample_reader.h"
#include "lib/audio/wav_track.h"
#include "lib/final_transcript/segment_ids.h"
#include "lib/live/live_transcriber.h"
#include "lib/protocol/native_host_event.h"
#include "lib/stt/local_stt_records.h"
#include "lib/stt/stt_request_exchange.h"
#include "lib/stt/stt_request_ids.h"
#include "quorvel/common/frame_codec.h"
#include "quorvel/common/json_float_format.h"

namespace quorvel::host {

namespace {

common::Status write_progress(HostOutput& output, double processed, double total,
                              double percentage) {
    NativeHostEvent event;
    event.kind = "transcriptionProgress";
    event.transcriptionProgress = TranscriptionProgress{processed, total, percentage};
    return write_host_event(output, event);
}

void append_segments(std::vector<LocalSTTSegment>& collected, LocalSTTResponse response) {
    if (!response.segments) return;
    for (LocalSTTSegment& segment : *response.segments) collected.push_back(std::move(segment));
}

// The request samples of track samples [first, first + length), read
// window by window: only the chunk being pushed is ever held.
common::Result<std::vector<float>> read_chunk(TrackSampleReader& track, uint64_t first,
                                              uint64_t length) {
    std::vector<float> samples;
    samples.reserve(static_cast<size_t>(length));
    for (uint64_t at = first; at < first + length;) {
        const uint64_t count = std::min(TrackSampleReader::WINDOW_SAMPLES, first + length - at);
        QUORVEL_ASSIGN_OR_RETURN(const int16_t* window, track.window(at, count));
        const std::vector<float> converted =
            pcm16_to_request_samples({window, static_cast<size_t>(count)});
        samples.insert(samples.end(), converted.begin(), converted.end());
        at += count;
    }
    return samples;
}

// The run past start_session; every failure here is followed by a cancel.
common::Status stream_track(SttExchanger& server, const std::string& track_path,
                            std::string_view source, const std::string& session_id, double total,
                            HostOutput& output, std::vector<LocalSTTSegment>& collected) {
    // The track is read in pieces as they are pushed, so that what a stop
    // holds does not grow with the meeting.
    QUORVEL_ASSIGN_OR_RETURN(TrackSampleReader track, TrackSampleReader::open(track_path));
    const double sample_rate = track.sampleRate();
    const uint64_t chunk_length = saved_track_chunk_length(sample_rate, source, session_id);
    const uint64_t sample_count = track.sampleCount();

    double processed = 0.0;
    uint64_t index = 0;
    for (uint64_t first = 0; first < sample_count; first += chunk_length, ++index) {
        const uint64_t length = std::min(chunk_length, sample_count - first);
        LocalSTTRequest push = session_request(saved_track_chunk_request_id(source, index),
                                               "push_audio_chunk", session_id);
        QUORVEL_ASSIGN_OR_RETURN(push.pcmSamples, read_chunk(track, first, length));
        push.sampleRate = sample_rate;
        QUORVEL_ASSIGN_OR_RETURN(LocalSTTResponse reply, server.send(push));
        append_segments(collected, std::move(reply));

        processed += static_cast<double>(length) / sample_rate;
        const double shown = std::min(processed, total);
        QUORVEL_TRY(write_progress(output, shown, total, std::min(shown / total, 1.0)));
    }

    QUORVEL_ASSIGN_OR_RETURN(LocalSTTResponse finished,
                             server.send(session_request(saved_track_finish_request_id(source),
                                                         "finalize_session", session_id)));
    append_segments(collected, std::move(finished));
    return common::Ok{};
}

}  // namespace

uint64_t saved_track_chunk_length(double sample_rate, std::string_view source,
                                  const std::string& session_id) {
    // The same rounding as the live chunks, over five seconds instead of one.
    const uint64_t five_seconds = live_chunk_length(sample_rate * SAVED_TRACK_CHUNK_SECONDS);

    // The push without samples, its chunk id as long as it can get.
    LocalSTTRequest empty_push =
        session_request(saved_track_chunk_request_id(source, UINT64_MAX, UINT64_MAX),
                        "push_audio_chunk", session_id);
    empty_push.pcmSamples.emplace();
    empty_push.sampleRate = sample_rate;
    std::string envelope;
    write_local_stt_request(envelope, empty_push);
    // n samples add n forms and n - 1 commas to the empty array.
    const uint64_t room = common::STT_FRAME_MAX_BYTES + uint64_t{1};
    const uint64_t fitting = envelope.size() < room ? (room - envelope.size()) /
                                                          (common::JSON_PCM16_SAMPLE_MAX_BYTES + 1)
                                                    : 0;
    return std::max<uint64_t>(1, std::min(five_seconds, fitting));
}

common::Result<std::vector<TranscriptSegment>> transcribe_saved_track(
    SttExchanger& server, const CaptureTranscriptionConfiguration& configuration,
    const std::string& track_path, std::string_view source, HostOutput& output) {
    // Only the duration is needed now, from the headers; an unreadable
    // track is no error.
    const double total = wav_track_duration_seconds(track_path);
    if (!(total > 0.0)) {
        QUORVEL_TRY(write_progress(output, 0.0, 0.0, 0.0));
        return std::vector<TranscriptSegment>{};
    }

    const std::string session_id = saved_track_session_id(source);
    LocalSTTRequest start =
        session_request(saved_track_start_request_id(source), "start_session", session_id);
    start.configuration = configuration;
    // Previews would only be replaced by the finals of the same run.
    start.configuration->emitPreviewSegments = false;
    QUORVEL_TRY(server.send(start));

    std::vector<LocalSTTSegment> collected;
    auto streamed = stream_track(server, track_path, source, session_id, total, output, collected);
    if (!streamed.ok()) {
        // Fails at once when the server stopped answering what came before.
        (void)server.send(
            session_request(saved_track_cancel_request_id(source), "cancel_session", session_id));
        return std::move(streamed).error();
    }
    // The session is finalized: a failure from here on is not cancelled.
    QUORVEL_TRY(write_progress(output, total, total, std::min(total / total, 1.0)));

    std::vector<TranscriptSegment> segments = convert_stt_segments(std::move(collected));
    fill_empty_segment_ids(segments, source);
    return segments;
}

}  // namespace quorvel::host

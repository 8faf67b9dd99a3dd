#include "lib/final_transcript/source_transcript.h"

#include <string>
#include <utility>

#include "lib/audio/capture_sink.h"
#include "lib/final_transcript/saved_track_transcription.h"
#include "lib/final_transcript/segment_ids.h"
#include "lib/stt/stt_server_process.h"

namespace quorvel::host {

namespace {

// A fresh server for one saved-track run, stopped whatever the outcome. A
// launch failure is returned as it is; a failure of the run itself gets
// `run_context` when there is one.
common::Result<std::vector<TranscriptSegment>> transcribe_with_fresh_server(
    const ActiveSession& session, const std::string& track_path, std::string_view source,
    HostOutput& output, const StderrLineWriter& host_stderr, const std::string& run_context) {
    QUORVEL_ASSIGN_OR_RETURN(SttServerProcess server, launch_stt_server(host_stderr));
    SttServerExchanger exchanger(server);
    common::Result<std::vector<TranscriptSegment>> result =
        transcribe_saved_track(exchanger, session.transcription, track_path, source, output);
    stop_stt_server(server);
    if (!result.ok() && !run_context.empty()) {
        return std::move(result).error().context(run_context);
    }
    return result;
}

// The blocks the source's capture sink could not hand its live transcriber
// because the queue was full.
uint64_t missed_live_blocks(const ActiveSession& session, std::string_view source) {
    const CaptureCounters* counters = nullptr;
    if (source == "microphone") {
        counters = session.microphone.counters.get();
    } else if (session.system.tapContext) {
        counters = session.system.tapContext->state.counters.get();
    }
    return counters ? counters->dropped_live_copies.load() : 0;
}

}  // namespace

SourceTranscript finish_source_transcript(const ActiveSession& session,
                                          std::optional<LiveTranscriberHandle> live_transcriber,
                                          std::string_view source, const std::string& track_path,
                                          HostOutput& output, const StderrLineWriter& host_stderr) {
    // What the live run gives when the saved track cannot replace it.
    std::vector<TranscriptSegment> live_segments;
    if (live_transcriber && live_transcriber->joinable()) {
        // The join gives the panic message itself for a thread that ended
        // without a result.
        LiveTranscriptResult live = live_transcriber->join(&live_segments);
        const uint64_t missed = missed_live_blocks(session, source);
        if (live.ok()) {
            live_segments = std::move(live).value();
            fill_empty_segment_ids(live_segments, source);
            if (missed == 0) return SourceTranscript{std::move(live_segments), std::nullopt};
            // Its result lacks audio the track holds.
            host_stderr.write_line(HOST_STDERR_PREFIX, "live " + std::string(source) +
                                                           " transcription missed " +
                                                           std::to_string(missed) +
                                                           " blocks; falling back to saved track");
        } else {
            fill_empty_segment_ids(live_segments, source);
            host_stderr.write_line(HOST_STDERR_PREFIX,
                                   "live " + std::string(source) +
                                       " transcription failed; falling back to saved track: " +
                                       live.error().chain_text());
        }
    }

    common::Result<std::vector<TranscriptSegment>> saved =
        transcribe_with_fresh_server(session, track_path, source, output, host_stderr,
                                     "failed to transcribe " + std::string(source) + " track");
    if (saved.ok()) return SourceTranscript{std::move(saved).value(), std::nullopt};
    return SourceTranscript{std::move(live_segments), std::move(saved).error()};
}

common::Result<std::vector<TranscriptSegment>> transcribe_echo_free_microphone(
    const ActiveSession& session, HostOutput& output, const StderrLineWriter& host_stderr) {
    return transcribe_with_fresh_server(session, session.paths.microphoneTrack, "microphone",
                                        output, host_stderr, "");
}

}  // namespace quorvel::host

#include "lib/final_transcript/source_transcript.h"

#include <string>
#include <utility>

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

}  // namespace

common::Result<std::vector<TranscriptSegment>> finish_source_transcript(
    const ActiveSession& session, std::optional<LiveTranscriberHandle> live_transcriber,
    std::string_view source, const std::string& track_path, HostOutput& output,
    const StderrLineWriter& host_stderr) {
    if (live_transcriber && live_transcriber->joinable()) {
        // The join gives the panic message itself for a thread that ended
        // without a result.
        LiveTranscriptResult live = live_transcriber->join();
        if (live.ok()) {
            std::vector<TranscriptSegment> segments = std::move(live).value();
            fill_empty_segment_ids(segments, source);
            return segments;
        }
        host_stderr.write_line(
            HOST_STDERR_PREFIX,
            "live " + std::string(source) +
                " transcription failed; falling back to saved track: " + live.error().chain_text());
    }

    return transcribe_with_fresh_server(session, track_path, source, output, host_stderr,
                                        "failed to transcribe " + std::string(source) + " track");
}

common::Result<std::vector<TranscriptSegment>> transcribe_echo_free_microphone(
    const ActiveSession& session, HostOutput& output, const StderrLineWriter& host_stderr) {
    return transcribe_with_fresh_server(session, session.paths.microphoneTrack, "microphone",
                                        output, host_stderr, "");
}

}  // namespace quorvel::host

#pragma once

#include <pthread.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/audio/capture_queue.h"
#include "lib/audio/stderr_line_writer.h"
#include "lib/live/chunk_ledger.h"
#include "lib/live/live_transcript_store.h"
#include "lib/protocol/native_host_request.h"
#include "lib/protocol/transcript_segment.h"
#include "lib/stt/stt_server_process.h"
#include "quorvel/common/result.h"

namespace quorvel::host {

class SttServerKillSwitch;

inline constexpr size_t LIVE_TRANSCRIBER_STACK_BYTES = 2 * 1024 * 1024;
inline constexpr std::string_view LIVE_TRANSCRIBER_PANIC_MESSAGE =
    "local STT live transcriber thread panicked";

using LiveTranscriptResult = common::Result<std::vector<TranscriptSegment>>;

// Everything one live transcriber thread owns; moved into the thread.
struct LiveTranscriberTask {
    CaptureReceiver queue;
    CaptureTranscriptionConfiguration configuration;
    std::string source;  // "system" or "microphone"
    ChunkLedger ledger;
    LiveTranscriptStoreHandle store;
    double sampleRate = 48000.0;
    // Where the thread's server forwards its standard error.
    StderrLineWriter host_stderr;
};

// The join handle of one live transcriber thread. Its result waits here
// until join. A handle that is neither joined nor detached joins when it
// ends, so no thread outlives its owner by accident.
class LiveTranscriberHandle {
public:
    LiveTranscriberHandle() = default;
    LiveTranscriberHandle(LiveTranscriberHandle&& other) noexcept;
    LiveTranscriberHandle& operator=(LiveTranscriberHandle&& other) noexcept;
    LiveTranscriberHandle(const LiveTranscriberHandle&) = delete;
    LiveTranscriberHandle& operator=(const LiveTranscriberHandle&) = delete;
    ~LiveTranscriberHandle();

    // Whether the thread still belongs to this handle.
    bool joinable() const { return state_ != nullptr; }
    // True once the thread's body has returned or failed; never waits.
    bool has_ended() const;
    // Waits for the thread and hands over its result; a body that ended by
    // an exception gives LIVE_TRANSCRIBER_PANIC_MESSAGE. For a run that
    // failed, `recognised_before_failure` (when given) receives the final
    // segments of the chunks its server had answered.
    LiveTranscriptResult join(std::vector<TranscriptSegment>* recognised_before_failure = nullptr);
    // Kills the thread's server, now or as soon as it is launched, so that
    // its exchanges fail at once and the thread ends without waiting on a
    // server that may never answer. Never waits.
    void kill_server();

    struct State;

private:
    friend common::Result<LiveTranscriberHandle> spawn_live_transcriber(
        std::string source, CaptureTranscriptionConfiguration configuration, CaptureReceiver queue,
        ChunkLedger ledger, LiveTranscriptStoreHandle store, double sample_rate,
        StderrLineWriter host_stderr);
    friend void detach_live_transcriber(LiveTranscriberHandle handle);

    pthread_t thread_{};
    std::shared_ptr<State> state_;
};

CaptureTranscriptionConfiguration clone_capture_transcription_configuration(
    const CaptureTranscriptionConfiguration& configuration);

// Starts a thread (stack of LIVE_TRANSCRIBER_STACK_BYTES) running
// run_live_transcriber. Fails, with nothing started, when the system
// refuses the thread.
common::Result<LiveTranscriberHandle> spawn_live_transcriber(
    std::string source, CaptureTranscriptionConfiguration configuration, CaptureReceiver queue,
    ChunkLedger ledger, LiveTranscriptStoreHandle store, double sample_rate,
    StderrLineWriter host_stderr = {});

// Gives the thread up without waiting; it finishes on its own and its
// result is lost.
void detach_live_transcriber(LiveTranscriberHandle handle);

// Samples per chunk: one second at `sample_rate`, rounded half away from
// zero, at least 1 (a negative or NaN rate gives 1).
uint64_t live_chunk_length(double sample_rate);

// The thread's body: one server, one streaming session, one-second chunks
// until the queue ends, the last shorter chunk, finalize; the server is
// stopped on every path after its launch. The result holds the source's
// final segments with server times, unlabelled. A failure (the launch
// included) is also written to the task's standard error when it happens,
// unless `server_switch` was thrown. The server is watched by
// `server_switch` when one is given, so that another thread can end it.
// When the run fails, `recognised_before_failure` (when given) receives the
// final segments of the chunks answered before the failure: what the live
// transcript already showed of the source.
LiveTranscriptResult run_live_transcriber(
    LiveTranscriberTask task, SttServerKillSwitch* server_switch = nullptr,
    std::vector<TranscriptSegment>* recognised_before_failure = nullptr);

// Sends one chunk with its "queued", "running" and "completed" or "failed"
// ledger lines; returns the answer's segments, previews included.
LiveTranscriptResult push_live_chunk(SttServerProcess& server, std::string_view source,
                                     std::string_view live_session_id, uint64_t chunk_index,
                                     uint64_t start_sample, std::span<const int16_t> samples,
                                     double sample_rate, const ChunkLedger& ledger);

}  // namespace quorvel::host

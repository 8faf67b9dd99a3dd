/*
 * Runs one live transcriber per audio source on its own thread: captured PCM is cut into chunks,
 * each is sent to a speech server, and the answers go to the live store and into the final result.
 * Spawning moves a task into the thread, which leaves its outcome in a state shared with the
 * handle; joining collects it, detaching abandons it. A kill switch in that state lets another
 * thread break off the server exchanges, so that a join need not wait for an answer.
 */
#include "lib/live/live_transcriber.h"

#include <atomic>
#include <cmath>
#include <optional>
#include <utility>

#include "lib/stt/local_stt_records.h"
#include "lib/stt/stt_request_exchange.h"
#include "lib/stt/stt_request_ids.h"
#include "lib/stt/stt_server_kill_switch.h"

namespace quorvel::host {

// Owned jointly by the handle and the thread, so it outlives whichever lets go first; after a
// detach the thread can still write its result here.
struct LiveTranscriberHandle::State {
    // The thread's server, for kill_server.
    SttServerKillSwitch server_switch;
    std::atomic<bool> ended{false};
    // Written by the thread before `ended`; read after the join.
    std::optional<LiveTranscriptResult> result;
    // Follows the same rule as `result`: written by the thread, read only after the join. It is
    // filled only when the run returns an error.
    std::vector<TranscriptSegment> recognisedBeforeFailure;
};

namespace {

struct ThreadStart {
    std::shared_ptr<LiveTranscriberHandle::State> state;
    LiveTranscriberTask task;
};

// Takes over the heap-allocated start from its raw pointer. Nothing may be thrown out of a
// thread's start function, as that would end the process, so an exception becomes an error result.
void* live_transcriber_thread(void* argument) {
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(argument));
    std::shared_ptr<LiveTranscriberHandle::State> state = start->state;
    try {
        state->result.emplace(run_live_transcriber(std::move(start->task), &state->server_switch,
                                                   &state->recognisedBeforeFailure));
    } catch (...) {
        state->result.emplace(common::Error(std::string(LIVE_TRANSCRIBER_PANIC_MESSAGE)));
    }
    start.reset();
    // The release store pairs with the acquire load in has_ended, so a caller that sees true also
    // sees everything written before it.
    state->ended.store(true, std::memory_order_release);
    return nullptr;
}

}  // namespace

// The thread id is merely copied; the state pointer alone decides ownership. Moving it leaves
// `other` null, hence not joinable, so the thread is not joined twice.
LiveTranscriberHandle::LiveTranscriberHandle(LiveTranscriberHandle&& other) noexcept
    : thread_(other.thread_), state_(std::move(other.state_)) {}

LiveTranscriberHandle& LiveTranscriberHandle::operator=(LiveTranscriberHandle&& other) noexcept {
    if (this != &other) {
        // The thread held so far is joined before its id is overwritten, so this assignment can
        // block until that thread ends.
        if (joinable()) (void)join();
        thread_ = other.thread_;
        state_ = std::move(other.state_);
    }
    return *this;
}

// Blocks until the thread ends and discards its result. Calling kill_server first keeps a silent
// server from prolonging the wait.
LiveTranscriberHandle::~LiveTranscriberHandle() {
    if (joinable()) (void)join();
}

// A handle without a thread, whether empty, joined, detached or moved from, counts as ended.
bool LiveTranscriberHandle::has_ended() const {
    return !state_ || state_->ended.load(std::memory_order_acquire);
}

LiveTranscriptResult LiveTranscriberHandle::join(
    std::vector<TranscriptSegment>* recognised_before_failure) {
    if (!state_) return common::Error("local STT live transcriber was already joined");
    pthread_join(thread_, nullptr);
    // Moving the state out makes the handle unjoinable, so a second join gets the error above and
    // never reaches pthread_join with a stale id.
    std::shared_ptr<State> state = std::move(state_);
    if (!state->result) return common::Error(std::string(LIVE_TRANSCRIBER_PANIC_MESSAGE));
    if (!state->result->ok() && recognised_before_failure)
        *recognised_before_failure = std::move(state->recognisedBeforeFailure);
    return std::move(*state->result);
}

void LiveTranscriberHandle::kill_server() {
    if (state_) state_->server_switch.kill();
}

CaptureTranscriptionConfiguration clone_capture_transcription_configuration(
    const CaptureTranscriptionConfiguration& configuration) {
    return configuration;
}

common::Result<LiveTranscriberHandle> spawn_live_transcriber(
    std::string source, CaptureTranscriptionConfiguration configuration, CaptureReceiver queue,
    ChunkLedger ledger, LiveTranscriptStoreHandle store, double sample_rate,
    StderrLineWriter host_stderr) {
    auto state = std::make_shared<LiveTranscriberHandle::State>();
    auto start = std::make_unique<ThreadStart>(ThreadStart{
        state, LiveTranscriberTask{std::move(queue), std::move(configuration), std::move(source),
                                   std::move(ledger), std::move(store), sample_rate,
                                   std::move(host_stderr)}});

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, LIVE_TRANSCRIBER_STACK_BYTES);
    LiveTranscriberHandle handle;
    const int rc =
        pthread_create(&handle.thread_, &attributes, live_transcriber_thread, start.get());
    pthread_attr_destroy(&attributes);
    // The handle has no state yet, so on this path its destructor does not join a thread that
    // never started, and `start` frees the task.
    if (rc != 0) {
        return common::Error::from_errno(rc).context(
            "failed to start the local STT live transcriber thread");
    }
    // Only the pointer is given up here; the thread may already have deleted the object, so it
    // must not be used after pthread_create succeeds.
    start.release();  // the thread owns it now
    handle.state_ = std::move(state);
    return handle;
}

void detach_live_transcriber(LiveTranscriberHandle handle) {
    if (!handle.joinable()) return;
    pthread_detach(handle.thread_);
    // Without this the handle's destructor would join a detached thread. The thread keeps its own
    // reference to the state.
    handle.state_.reset();
}

uint64_t live_chunk_length(double sample_rate) {
    // std::round rounds halves away from zero; NaN fails the comparison.
    const double rounded = std::round(sample_rate);
    if (!(rounded >= 1.0)) return 1;
    // This bound is 2 to the 64th, the first value that does not fit; converting it or infinity
    // would be undefined. Below it, 44100.5 gives 44101, and 0.4 rounds to 0 and has already
    // returned 1.
    if (rounded >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<uint64_t>(rounded);
}

LiveTranscriptResult push_live_chunk(SttServerProcess& server, std::string_view source,
                                     std::string_view live_session_id, uint64_t chunk_index,
                                     uint64_t start_sample, std::span<const int16_t> samples,
                                     double sample_rate, const ChunkLedger& ledger) {
    const uint64_t sample_count = samples.size();
    // Times count from the first sample of this run: a chunk of 24000 samples starting at sample
    // 48000, at 48000 per second, spans 1.0 to 1.5. The ledger adds the resume offset itself.
    const double start_seconds = static_cast<double>(start_sample) / sample_rate;
    const double end_seconds = static_cast<double>(start_sample + sample_count) / sample_rate;
    auto line = [&](std::string_view status, std::optional<uint64_t> segment_count,
                    std::optional<std::string_view> error_text) {
        return append_chunk_ledger_line(ledger, live_session_id, source, chunk_index, status,
                                        start_seconds, end_seconds, sample_count, segment_count,
                                        error_text);
    };

    // A ledger line that cannot be written fails the chunk, here before anything is sent to the
    // server.
    QUORVEL_TRY(line("queued", std::nullopt, std::nullopt));
    LocalSTTRequest request = session_request(live_chunk_request_id(source, chunk_index),
                                              "push_audio_chunk", live_session_id);
    request.pcmSamples = pcm16_to_request_samples(samples);
    request.sampleRate = sample_rate;
    QUORVEL_TRY(line("running", std::nullopt, std::nullopt));

    auto response = send_stt_request(server, request);
    if (!response.ok()) {
        // The failed line is best effort: the server's error is what the caller must get, even if
        // the ledger cannot be written either.
        const std::string error_text = response.error().chain_text();
        (void)line("failed", std::nullopt, error_text);
        return std::move(response).error();
    }
    std::vector<TranscriptSegment> segments = convert_stt_segments(
        std::move(response->segments).value_or(std::vector<LocalSTTSegment>{}));
    // If this line fails, the caller gets an error and no segments, although the server has
    // answered.
    QUORVEL_TRY(line("completed", segments.size(), std::nullopt));
    return segments;
}

LiveTranscriptResult run_live_transcriber(
    LiveTranscriberTask task, SttServerKillSwitch* server_switch,
    std::vector<TranscriptSegment>* recognised_before_failure) {
    const std::string& source = task.source;
    const std::string session_id = live_session_id(source);
    // Said on standard error as it happens, so that whoever watches the log
    // learns during the meeting that this source's transcript has stopped;
    // not when the session is being released and ended the server itself.
    auto report = [&](const common::Error& error) {
        if (server_switch && server_switch->thrown()) return;
        task.host_stderr.write_line(
            HOST_STDERR_PREFIX, "live " + source + " transcription failed: " + error.chain_text());
    };

    auto launched = launch_stt_server(task.host_stderr);
    if (!launched.ok()) {
        report(launched.error());
        return std::move(launched).error();
    }
    SttServerProcess server = std::move(launched).value();
    // Watched before the first exchange, so that a kill can already interrupt start_session.
    if (server_switch) server_switch->watch(server);

    // The final segments of every answered chunk, in order.
    std::vector<TranscriptSegment> result;
    // All exchanges run inside this lambda, so each early return in it still reaches the stop and
    // the hand-over of partial results below.
    auto stream = [&]() -> LiveTranscriptResult {
        LocalSTTRequest start =
            session_request(live_start_request_id(source), "start_session", session_id);
        start.configuration = task.configuration;
        if (auto started = send_stt_request(server, start); !started.ok()) {
            report(started.error());
            return std::move(started).error();
        }

        const uint64_t chunk_length = live_chunk_length(task.sampleRate);
        uint64_t chunk_index = 0;
        uint64_t start_sample = 0;
        std::vector<int16_t> pending;
        pending.reserve(chunk_length);

        auto push = [&](std::span<const int16_t> chunk) -> common::Status {
            QUORVEL_ASSIGN_OR_RETURN(
                std::vector<TranscriptSegment> segments,
                push_live_chunk(server, source, session_id, chunk_index, start_sample, chunk,
                                task.sampleRate, task.ledger));
            for (TranscriptSegment& segment :
                 merge_live_segments(task.store, source, std::move(segments))) {
                result.push_back(std::move(segment));
            }
            // Advanced only after the chunk succeeded, so index and start sample always describe
            // the next chunk to send.
            chunk_index += 1;
            start_sample += chunk.size();
            return common::Ok{};
        };
        // Ends the session after a failed chunk. The error is reported before the cancel request
        // because that exchange may wait on a server that is still running, as after a ledger
        // failure.
        auto cancel_after = [&](common::Error error) -> LiveTranscriptResult {
            // The sink drops its copies from now on.
            task.queue.close();
            report(error);
            // Fails at once when the server stopped answering the chunk.
            (void)send_stt_request(server, session_request(live_cancel_request_id(source),
                                                           "cancel_session", session_id));
            return error;
        };

        PcmBlock block;
        while (task.queue.receive(block) == common::ReceiveStatus::Received) {
            pending.insert(pending.end(), block.begin(), block.end());
            // Blocks need not match the chunk length. With 48000 per chunk and 100000 samples
            // pending, two chunks are sent, `taken` reaches 96000 and 4000 samples stay for the
            // next block. Erasing once after the loop moves that remainder only once.
            size_t taken = 0;
            while (pending.size() - taken >= chunk_length) {
                auto pushed = push(std::span(pending).subspan(taken, chunk_length));
                if (!pushed.ok()) return cancel_after(std::move(pushed).error());
                taken += chunk_length;
            }
            pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(taken));
        }
        task.queue.close();
        // Fewer samples than one chunk are left here; they are sent as a shorter last chunk, and
        // its end time follows from its real size.
        if (!pending.empty()) {
            auto pushed = push(pending);
            if (!pushed.ok()) return cancel_after(std::move(pushed).error());
        }

        auto finished = send_stt_request(server, session_request(live_finish_request_id(source),
                                                                 "finalize_session", session_id));
        if (!finished.ok()) {
            report(finished.error());
            return std::move(finished).error();
        }
        // The segments of the finalize answer go only into the result; they are not merged into
        // the live store.
        for (TranscriptSegment& segment : convert_stt_segments(
                 std::move(finished->segments).value_or(std::vector<LocalSTTSegment>{}))) {
            result.push_back(std::move(segment));
        }
        // Moved explicitly because `result` is captured by reference and would otherwise be
        // copied. Error paths leave it intact, which the hand-over after the stop relies on.
        return std::move(result);
    };

    LiveTranscriptResult outcome = stream();
    stop_stt_server(server);
    // Forgotten only after the stop, so a kill from another thread can still reach the server
    // while it is being stopped.
    if (server_switch) server_switch->forget();
    if (!outcome.ok() && recognised_before_failure) *recognised_before_failure = std::move(result);
    return outcome;
}

}  // namespace quorvel::host

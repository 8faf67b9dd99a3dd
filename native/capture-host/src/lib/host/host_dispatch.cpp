/*
 * Carries out one decoded request and sees that its response is written. dispatch_host_command
 * picks the handler; the query handlers fill a payload and send it through answer, while starting
 * and stopping are left to the session functions, which get the output to write to. An error
 * travels back to the caller unanswered, and the returned keep_running tells the request loop
 * whether to read on.
 */
#include "lib/host/host_dispatch.h"

#include <string>
#include <utility>

#include "lib/host/host_queries.h"
#include "lib/live/live_transcript_store.h"
#include "lib/protocol/native_host_response.h"
#include "lib/session/session_start.h"
#include "lib/session/session_stop.h"

namespace quorvel::host {

namespace {

// Copies the request's id into the response, which is how the other side matches the two. A failed
// write comes back as this command's error.
DispatchResult answer(const NativeHostRequest& request, HostOutput& output,
                      NativeHostPayload payload) {
    NativeHostResponse response;
    response.id = request.id;
    response.ok = true;
    response.payload = std::move(payload);
    QUORVEL_TRY(write_host_response(output, std::move(response)));
    return DispatchSuccess{};
}

DispatchResult capabilities(const NativeHostRequest& request, HostOutput& output) {
    NativeHostPayload payload;
    payload.capabilities = collect_host_capabilities(request.transcriptionConfiguration);
    return answer(request, output, std::move(payload));
}

DispatchResult audio_level(HostState& state, const NativeHostRequest& request, HostOutput& output) {
    NativeHostPayload payload;
    // Reading also clears the peaks, so each answer covers the time since the previous one.
    payload.audioLevel = read_audio_level(state.session);
    return answer(request, output, std::move(payload));
}

DispatchResult drain_live(HostState& state, const NativeHostRequest& request, HostOutput& output) {
    NativeHostPayload payload;
    // Both lists are created before the session is looked at. Without a session or a store, the
    // payload then holds two empty lists instead of two missing ones.
    payload.liveSegments.emplace();
    payload.provisionalSegments.emplace();
    if (state.session && state.session->liveStore.store) {
        LiveTranscriptDrain drained = drain_live_transcript(*state.session->liveStore.store);
        payload.liveSegments = std::move(drained.liveSegments);
        payload.provisionalSegments = std::move(drained.provisionalSegments);
    }
    return answer(request, output, std::move(payload));
}

DispatchResult stop_session(HostState& state, const NativeHostRequest& request,
                            HostOutput& output) {
    // keep_running stays at its default of true, so the host goes on reading requests after a
    // stop.
    QUORVEL_TRY(stop_and_finalize_session(state.session, request, output, state.host_stderr));
    return DispatchSuccess{};
}

// With a recording, the stop sequence answers for shutdown too; the host
// ends only once it has succeeded.
DispatchResult shutdown(HostState& state, const NativeHostRequest& request, HostOutput& output) {
    if (state.session) {
        // The stop sequence writes the response under this request's id, so the plain response
        // below must not follow it: the request would be answered twice. If the stop fails, the
        // macro returns here and keep_running never becomes false.
        QUORVEL_TRY(stop_and_finalize_session(state.session, request, output, state.host_stderr));
        return DispatchSuccess{.keep_running = false};
    }
    NativeHostResponse response;
    response.id = request.id;
    response.ok = true;
    QUORVEL_TRY(write_host_response(output, std::move(response)));
    return DispatchSuccess{.keep_running = false};
}

}  // namespace

DispatchResult dispatch_host_command(HostState& state, const NativeHostRequest& request,
                                     HostOutput& output) {
    switch (request.command) {
        case NativeHostCommand::Capabilities:
            return capabilities(request, output);
        case NativeHostCommand::AudioLevel:
            return audio_level(state, request, output);
        case NativeHostCommand::DrainLiveTranscript:
            return drain_live(state, request, output);
        case NativeHostCommand::StartSession:
            return start_session(state, request, output);
        case NativeHostCommand::StopSession:
            return stop_session(state, request, output);
        case NativeHostCommand::Shutdown:
            return shutdown(state, request, output);
    }
    // Each case above returns, so only a command value without a case gets here. Leaving out a
    // default label lets a compiler warn when a new command is not handled.
    return common::Error("unknown command");
}

}  // namespace quorvel::host

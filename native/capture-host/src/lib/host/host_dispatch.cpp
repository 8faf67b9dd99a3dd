#include "lib/host/host_dispatch.h"

#include <string>

#include "lib/protocol/native_host_response.h"

namespace quorvel::host {

namespace {

DispatchResult not_built_yet(NativeHostCommand command) {
    return common::Error(std::string(native_host_command_name(command)) + " is not built yet");
}

DispatchResult shutdown(HostState& state, const NativeHostRequest& request, HostOutput& output) {
    // Stopping a recording on the way out comes with the stop sequence.
    if (state.session) return common::Error("shutdown of an active recording is not built yet");
    NativeHostResponse response;
    response.id = request.id;
    response.ok = true;
    QUORVEL_TRY(write_host_response(output, std::move(response)));
    return DispatchSuccess{.keepRunning = false};
}

}  // namespace

DispatchResult dispatch_host_command(HostState& state, const NativeHostRequest& request,
                                     HostOutput& output) {
    switch (request.command) {
        case NativeHostCommand::Capabilities:
        case NativeHostCommand::AudioLevel:
        case NativeHostCommand::DrainLiveTranscript:
        case NativeHostCommand::StartSession:
        case NativeHostCommand::StopSession:
            return not_built_yet(request.command);
        case NativeHostCommand::Shutdown:
            return shutdown(state, request, output);
    }
    return not_built_yet(request.command);
}

}  // namespace quorvel::host

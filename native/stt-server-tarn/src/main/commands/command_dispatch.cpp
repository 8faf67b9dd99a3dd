/*
 * Turns one request into its response and the events that follow it. handle_request checks the
 * protocol version, then run_command has a CommandRunner pick the handler by command name; the
 * handler checks the request's fields, updates the BackendState and calls the backend's
 * BackendWork. The active session and the prepared configuration live in that state and carry over
 * from one request to the next. Events are built last, from the finished response and the state
 * the command left.
 */
#include "main/commands/command_dispatch.h"

#include <new>
#include <optional>
#include <string>
#include <utility>

#include "main/commands/command_events.h"
#include "main/commands/runtime_health.h"
#include "main/sessions/session_finalize.h"
#include "main/sessions/session_push.h"

namespace quorvel::stt {
namespace {

// Error codes as the client receives them. A missing field or unknown command is an invalid
// request; issues found before the work, failed work and lack of memory are runtime errors.
constexpr const char* INVALID_REQUEST = "invalid_request";
constexpr const char* RUNTIME_ERROR = "runtime_error";
constexpr const char* SESSION_MISMATCH = "session_mismatch";
constexpr const char* UNSUPPORTED_PROTOCOL_VERSION = "unsupported_protocol_version";

// Runs one command; the response is built from the state the command left.
class CommandRunner {
public:
    // Keeps references only, so all three arguments have to outlive the runner, which exists for a
    // single run() call.
    CommandRunner(BackendState& state, BackendWork& work, const RequestEnvelope& request)
        : state_(state), work_(work), request_(request) {}

    ResponseEnvelope run() {
        const std::string& command = request_.command;
        if (command == "health") return health();
        // Only acknowledged here; neither the state nor the backend is touched.
        if (command == "shutdown") return ok();
        if (command == "prepare_model") return prepare_model();
        if (command == "start_session") return start_session();
        if (command == "reset_runtime") return reset_runtime();
        if (command == "cancel_session") return cancel_session();
        if (command == "transcribe_file") return transcribe_file();
        if (command == "transcribe_chunk") return transcribe_samples(false);
        if (command == "push_audio_chunk") return transcribe_samples(true);
        if (command == "finalize_session") return finalize_session();
        return fail(INVALID_REQUEST, "Unknown command: " + command);
    }

private:
    ResponseEnvelope ok() const { return new_ok_response(request_.id, runtime_state_of(state_)); }

    ResponseEnvelope segments(std::vector<TranscriptionSegment> segments) const {
        return new_segments_response(request_.id, runtime_state_of(state_), std::move(segments));
    }

    ResponseEnvelope fail(const char* code, std::string message) const {
        return new_error_response(request_.id, runtime_state_of(state_), code, std::move(message));
    }

    // The request's configuration, else the session's, else the prepared one.
    std::optional<TranscriptionConfiguration> resolve_configuration() const {
        // Returns a copy, so the caller's configuration does not depend on later changes to the
        // state. Empty when none of the three is set, which the callers report as an invalid
        // request.
        if (request_.configuration) return request_.configuration;
        if (state_.activeSession) return state_.activeSession->configuration;
        return state_.preparedConfiguration;
    }

    // True only when both ids exist and differ. With session "a" active, a request for "b" is a
    // mismatch; a request without an id is not, nor is one for "b" while no session is active.
    bool session_mismatch() const {
        return request_.sessionID && state_.activeSession &&
               *request_.sessionID != state_.activeSession->id;
    }

    // The issues check, then the configuration in use becomes the prepared one
    // (and stays so when the work then fails).
    std::optional<ResponseEnvelope> check_issues_and_prepare(
        const TranscriptionConfiguration& configuration) {
        // Returns before the assignment below, so a configuration with issues does not replace the
        // one prepared earlier.
        if (auto issues = runtime_issues_error(configuration, state_.sileroModelPath)) {
            return fail(RUNTIME_ERROR, std::move(*issues));
        }
        state_.preparedConfiguration = configuration;
        // Empty means carry on; otherwise the value is a finished error response that the caller
        // returns as it is.
        return std::nullopt;
    }

    // Reports on a configuration without making it the prepared one, so a client can ask about
    // another configuration without side effects on the state.
    ResponseEnvelope health() const {
        std::optional<TranscriptionConfiguration> configuration =
            request_.configuration ? request_.configuration : state_.preparedConfiguration;
        RuntimeHealth health = runtime_health(configuration, state_.sileroModelPath);
        // Applies on top of the file checks: a backend that can do no work is unavailable even
        // when they found nothing.
        if (std::optional<std::string> issue = work_.backend_issue()) {
            health.issues.push_back(std::move(*issue));
            health.backendAvailable = false;
        }
        return new_health_response(request_.id, runtime_state_of(state_), std::move(health));
    }

    // The configuration has to come with the request; unlike the transcription commands, this one
    // does not fall back to the session's or the prepared one.
    ResponseEnvelope prepare_model() {
        if (!request_.configuration) {
            return fail(INVALID_REQUEST, "prepare_model requires a transcription configuration.");
        }
        if (auto failed = check_issues_and_prepare(*request_.configuration)) return *failed;
        auto prepared = work_.prepare_model(*request_.configuration);
        if (!prepared.ok()) return fail(RUNTIME_ERROR, prepared.error().chain_text());
        return ok();
    }

    ResponseEnvelope start_session() {
        if (!request_.configuration) {
            return fail(INVALID_REQUEST, "start_session requires a transcription configuration.");
        }
        if (!request_.sessionID) {
            return fail(INVALID_REQUEST, "start_session requires a session id.");
        }
        if (auto failed = check_issues_and_prepare(*request_.configuration)) return *failed;
        // Reached only once every check has passed, so a refused start leaves the active session
        // as it was. The backend is not asked for any model work here.
        start_streaming_session(state_, *request_.sessionID, *request_.configuration);
        return ok();
    }

    // Clears the shared state as well as the backend's runtime. The backend's step reports no
    // status, so the answer is ok either way.
    ResponseEnvelope reset_runtime() {
        reset_runtime_state(state_);
        work_.reset_runtime();
        return ok();
    }

    // An id that is missing, unknown or already ended changes nothing and is still answered with
    // ok, so a cancel can be repeated.
    ResponseEnvelope cancel_session() {
        if (request_.sessionID && state_.activeSession &&
            *request_.sessionID == state_.activeSession->id) {
            state_.activeSession.reset();
        }
        return ok();
    }

    ResponseEnvelope transcribe_file() {
        auto configuration = resolve_configuration();
        if (!configuration) {
            return fail(INVALID_REQUEST, "transcribe_file requires a transcription configuration.");
        }
        if (!request_.filePath)
            return fail(INVALID_REQUEST, "transcribe_file requires a file path.");
        // Comes before check_issues_and_prepare, so that a request meant for another session
        // cannot replace the prepared configuration.
        if (session_mismatch()) {
            return fail(SESSION_MISMATCH, "Received transcription work for an inactive session.");
        }
        if (auto failed = check_issues_and_prepare(*configuration)) return *failed;
        // A request that leaves them out is transcribed as a final result, not a preview, starting
        // at 0.0 seconds.
        auto result = work_.transcribe_file(*request_.filePath, *configuration,
                                            request_.isPreview.value_or(false),
                                            request_.chunkStartTimeSeconds.value_or(0.0));
        if (!result.ok()) return fail(RUNTIME_ERROR, result.error().chain_text());
        return segments(std::move(result).value());
    }

    // transcribe_chunk, or push_audio_chunk when `push`.
    ResponseEnvelope transcribe_samples(bool push) {
        // Put into the messages so that each of the two commands is named in its own errors.
        const std::string& command = request_.command;
        auto configuration = resolve_configuration();
        if (!configuration) {
            return fail(INVALID_REQUEST, command + " requires a transcription configuration.");
        }
        if (!request_.pcmSamples) return fail(INVALID_REQUEST, command + " requires PCM samples.");
        if (!request_.sampleRate)
            return fail(INVALID_REQUEST, command + " requires a sample rate.");
        if (session_mismatch()) {
            return fail(SESSION_MISMATCH, "Received transcription work for an inactive session.");
        }
        if (auto failed = check_issues_and_prepare(*configuration)) return *failed;

        const std::vector<float>& samples = *request_.pcmSamples;
        // A push works from the session in the state: it is given neither the resolved
        // configuration nor the request's start time. For a push, that configuration serves just
        // the issues check and becomes the prepared one.
        auto result = push ? push_session_audio(state_, work_, samples, *request_.sampleRate)
                           : work_.transcribe_chunk(samples, *configuration, *request_.sampleRate,
                                                    request_.chunkStartTimeSeconds.value_or(0.0));
        // Returning here keeps a failed chunk out of the session's sample count below.
        if (!result.ok()) return fail(RUNTIME_ERROR, result.error().chain_text());
        // Counted as received, at the request's own rate.
        if (!push && state_.activeSession) state_.activeSession->receivedSamples += samples.size();
        return segments(std::move(result).value());
    }

    // Needs no configuration and skips the issues check. Any failure to finalize is reported as a
    // session mismatch, with the error's own text.
    ResponseEnvelope finalize_session() {
        if (!request_.sessionID) {
            return fail(INVALID_REQUEST, "finalize_session requires a session id.");
        }
        auto result = finalize_streaming_session(state_, work_, *request_.sessionID);
        if (!result.ok()) return fail(SESSION_MISMATCH, result.error().chain_text());
        return segments(std::move(result).value());
    }

    BackendState& state_;
    BackendWork& work_;
    const RequestEnvelope& request_;
};

// A command that cannot get the memory it needs fails alone: the process,
// and the next request, go on.
ResponseEnvelope run_command(BackendState& state, BackendWork& work,
                             const RequestEnvelope& request) {
    try {
        return CommandRunner(state, work, request).run();
    } catch (const std::bad_alloc&) {
        // Changes the command made before the allocation failed are not undone; the response
        // reports the state as it stands now.
        return new_error_response(request.id, runtime_state_of(state), RUNTIME_ERROR,
                                  "not enough memory for this request");
    }
}

}  // namespace

std::vector<ResponseEnvelope> handle_request(BackendState& state, BackendWork& work,
                                             const RequestEnvelope& request) {
    // The version is compared before anything else, so a request of another version runs no
    // command and leaves the state alone. With version 4 expected, a request of version 3 is
    // answered "Expected protocol version 4, got 3."
    ResponseEnvelope response =
        request.version != LOCAL_STT_PROTOCOL_VERSION
            ? new_error_response(request.id, runtime_state_of(state), UNSUPPORTED_PROTOCOL_VERSION,
                                 "Expected protocol version " +
                                     std::to_string(LOCAL_STT_PROTOCOL_VERSION) + ", got " +
                                     std::to_string(request.version) + ".")
            : run_command(state, work, request);
    std::vector<ResponseEnvelope> envelopes;
    envelopes.push_back(response);
    // The events are built in full before the first of them is appended; appending may reallocate
    // the vector, and front() would then no longer be valid.
    for (auto& event : build_command_events(request, envelopes.front(), state)) {
        envelopes.push_back(std::move(event));
    }
    return envelopes;
}

}  // namespace quorvel::stt
